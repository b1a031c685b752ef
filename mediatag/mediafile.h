// What the component reads from one audio file, and the reading itself.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Every text the component returns is at most this many bytes in UTF-8, cut at
// a character boundary; a longer tag text is cut, not refused.
inline constexpr size_t maxTextBytes = 65536;

// An ID3v2 frame of more than this many bytes is kept undecoded and its text
// is not read (a frame's text costs up to four times its size once decoded).
inline constexpr unsigned int maxId3v2FrameBytes = 1u << 20;

// Everything one successful read of a file yields.
struct MediaFileInfo {
    int16_t audioType = 0;
    int32_t frequency = 0;
    int32_t bitrate = 0;
    int32_t duration = 0;
    int32_t size = 0;
    int32_t samples = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 0;
    int32_t formatTag = 0;
    std::u16string formatString;
    std::u16string album, artist, comments, copyright, title, url, encodedBy, composer, originalArtist;
    int16_t genreNumber = 255;
    int32_t year = 0;
    int16_t trackNumber = 0;
};

// Why a file was not read as audio; the numbers are the refusal codes of
// IMediaTagReader::GetRefusal.
enum class MediaRefusal : int32_t {
    unreadable = 1,  // cannot be opened or is not a regular non-empty file
    notAudio = 2,    // no format the component reads recognises its content
    damaged = 3,     // a format recognises it, but its headers or stream do not hold up
};

// Reads the file at path (bytes of the name as the file system has them).
// Empty when the file is not audio as the component's header describes; then
// *refusal, when given, says why. *opened, when given, is the status of the
// file as opened (left untouched when it could not be opened). Never throws.
std::optional<MediaFileInfo> readMediaFile(const std::string& path, MediaRefusal* refusal = nullptr,
                                           struct stat* opened = nullptr);
