// The media-information component on TagLib.
//
// Which files it reads. A file is audio when it is a regular file that TagLib
// recognises by its content (not by its name) as RIFF WAVE, Ogg Vorbis, ASF
// (wma) or MPEG audio (mp3, mp2), in that order of trial, and whose audio
// properties give a sampling rate, a channel count and at least one sample
// frame. Everything else is refused without a crash: a directory (even one
// named x.mp3), a FIFO or device, a zero-byte file, a text file named .wav, a
// file cut inside its headers, a stream cut after its headers (an Ogg file with
// no audio page), a name that does not exist or cannot be opened, and a name
// that holds a NUL character.
//
// State. LoadFile reads everything it will ever report at once and closes the
// file; the Get operations only return what it read. A LoadFile that fails
// clears the state: GetAudioType yields 0, GetGenreNumber 255, every other
// number 0 and every text empty, so no earlier file's data can be taken for
// the new one's. IsSupportedFile does not change the current file; it keeps
// what it read, and a LoadFile of the same name right after it reuses that
// when the file's identity (device, inode, size, modification and change
// times) has not changed, so an import opens each file once.
//
// Numbers:
//   GetAudioType     1 wav, 2 mp3 (MPEG layer 3), 3 mp2 (MPEG layer 1 or 2),
//                    4 Ogg Vorbis, 5 wma (ASF); 0 no current file
//   GetFrequency     Hz
//   GetBitrate       kbit/s: the average over the audio frames for MPEG with
//                    a Xing/Info header, the nominal rate a Vorbis stream
//                    declares, otherwise what TagLib reports
//   GetDuration      milliseconds, as TagLib measures the stream
//   GetSize          bytes of the file (capped at INT32_MAX)
//   GetSamples       sample frames: exact for WAV (data size), Ogg (last
//                    granule position) and MPEG with a Xing/Info header (frame
//                    count times frame length, encoder delay included);
//                    otherwise duration times rate
//   GetChannels      channel count
//   GetBitsPerSample the WAVE or ASF sample width; 0 for MPEG and Vorbis
//   GetFormatTag     the WAVE format tag: the WAV file's own tag (1 PCM, 3 IEEE
//                    float, 0xFFFE extensible, ...), 0x55 MPEG layer 3, 0x50
//                    MPEG layer 1/2, 0x160..0x163 WMA 1, 2, 9 Pro, 9 Lossless
//                    (0 another ASF codec), 0x674F Vorbis
//   GetFormatString  e.g. "MPEG-1 Layer 3, 128 kbit/s, 44100 Hz, joint stereo"
//   GetYear, GetTrackNumber  0 when absent; the track is capped at 32767
//   GetGenreNumber   the genre table entry of the file's genre: an ID3v2
//                    numeric genre reference or ID3v1 genre number 0 to 147,
//                    or a genre text equal to an entry byte for byte (so
//                    "Acoustic" is not "Acoustic "); 255 when none matches
//
// Texts. Title, artist, album, comment, year, track and genre come from the
// format's tag (MPEG: ID3v2, then APE, then ID3v1, field by field; WAV: ID3v2
// chunk, then RIFF INFO). Copyright, URL, encoded-by, composer and original
// artist: ID3v2 TCOP, WXXX (no description) / WOAR / WOAF, TENC, TCOM, TOPE;
// Vorbis comments COPYRIGHT, URL, ENCODEDBY or ENCODED-BY, COMPOSER,
// ORIGINALARTIST; ASF Copyright, WM/AuthorURL / WM/UserWebURL /
// WM/PromotionURL, WM/EncodedBy, WM/Composer, WM/OriginalArtist. Where a field
// holds several values the first non-empty one is taken. Empty where the file has none.
//
// Configure accepts any value and changes nothing. No operation throws.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "library/mediatagreader.h"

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

// Reads the file at path (UTF-8). Empty when the file is not audio as described
// above. Never throws.
std::optional<MediaFileInfo> readMediaFile(const std::string& path);

class TagLibReader final : public IMediaTagReader {
public:
    TagLibReader() = default;
    TagLibReader(const TagLibReader&) = delete;
    TagLibReader& operator=(const TagLibReader&) = delete;

    void LoadFile(const std::u16string& fileName) override;
    bool IsSupportedFile(const std::u16string& fileName) override;
    int32_t GetFrequency() const override { return info_.frequency; }
    int32_t GetBitrate() const override { return info_.bitrate; }
    int32_t GetDuration() const override { return info_.duration; }
    int32_t GetSize() const override { return info_.size; }
    int32_t GetSamples() const override { return info_.samples; }
    int32_t GetChannels() const override { return info_.channels; }
    int32_t GetBitsPerSample() const override { return info_.bitsPerSample; }
    int32_t GetFormatTag() const override { return info_.formatTag; }
    std::u16string GetFormatString() const override { return info_.formatString; }
    int16_t GetAudioType() const override { return info_.audioType; }
    void Configure(int32_t) override {}
    std::u16string GetAlbum() const override { return info_.album; }
    std::u16string GetArtist() const override { return info_.artist; }
    std::u16string GetComments() const override { return info_.comments; }
    std::u16string GetCopyright() const override { return info_.copyright; }
    int16_t GetGenreNumber() const override { return info_.genreNumber; }
    std::u16string GetTitle() const override { return info_.title; }
    int32_t GetYear() const override { return info_.year; }
    std::u16string GetURL() const override { return info_.url; }
    int16_t GetTrackNumber() const override { return info_.trackNumber; }
    std::u16string GetEncodedBy() const override { return info_.encodedBy; }
    std::u16string GetComposer() const override { return info_.composer; }
    std::u16string GetOriginalArtist() const override { return info_.originalArtist; }

private:
    // What IsSupportedFile read, kept for a LoadFile of the same unchanged file.
    struct Probe {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        std::optional<MediaFileInfo> info;
    };

    MediaFileInfo info_;
    std::optional<Probe> probe_;
};

// The factory the library object is given.
std::unique_ptr<IMediaTagReader> makeTagLibReader();
