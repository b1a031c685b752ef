// The media-information component as the library sees it: reads the technical
// data and the tag texts of one audio file at a time.
//
// The component keeps the file most recently passed to LoadFile as its current
// file; every Get operation refers to it. The operations stand in the order the
// library's binding relies on; do not reorder them.
//
// Texts are UTF-16; an empty string is the absent (null) text. The 16-bit values
// are signed and widened with their sign by the caller. No operation reports
// failure: LoadFile of a file that cannot be read leaves the component with no
// current file, so GetAudioType yields 0 and every other value is 0 or empty.
// Implementations never let an exception escape.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IMediaTagReader {
public:
    virtual ~IMediaTagReader() = default;

    // Makes fileName the current file (or none, when it cannot be read).
    virtual void LoadFile(const std::u16string& fileName) = 0;
    // True when the component can read fileName as audio; the current file is not changed.
    virtual bool IsSupportedFile(const std::u16string& fileName) = 0;
    virtual int32_t GetFrequency() const = 0;      // sampling rate, Hz
    virtual int32_t GetBitrate() const = 0;        // kbit/s
    virtual int32_t GetDuration() const = 0;       // milliseconds
    virtual int32_t GetSize() const = 0;           // bytes of the file
    virtual int32_t GetSamples() const = 0;        // sample frames (one per channel set)
    virtual int32_t GetChannels() const = 0;
    virtual int32_t GetBitsPerSample() const = 0;  // 0 where the codec has no sample width
    virtual int32_t GetFormatTag() const = 0;      // WAVE format tag of the codec
    virtual std::u16string GetFormatString() const = 0;
    virtual int16_t GetAudioType() const = 0;      // 0: no current file / not audio
    virtual void Configure(int32_t value) = 0;     // the library passes 1 before each open
    virtual std::u16string GetAlbum() const = 0;
    virtual std::u16string GetArtist() const = 0;
    virtual std::u16string GetComments() const = 0;
    virtual std::u16string GetCopyright() const = 0;
    virtual int16_t GetGenreNumber() const = 0;    // index into the genre table; 255 for none/unknown
    virtual std::u16string GetTitle() const = 0;
    virtual int32_t GetYear() const = 0;
    virtual std::u16string GetURL() const = 0;
    virtual int16_t GetTrackNumber() const = 0;
    virtual std::u16string GetEncodedBy() const = 0;
    virtual std::u16string GetComposer() const = 0;
    virtual std::u16string GetOriginalArtist() const = 0;
    // Why the last IsSupportedFile or LoadFile found no audio file: one of the
    // refusal codes below (refusalNone after a file that was read). Beyond
    // what the binding calls: a component need not tell.
    virtual int32_t GetRefusal() const { return refusalNone; }

    enum : int32_t {
        refusalNone = 0,
        refusalUnreadable = 1,  // cannot be opened, or is not a regular non-empty file
        refusalNotAudio = 2,    // no format the component reads recognises its content
        refusalDamaged = 3,     // a format recognises it, but its headers or stream do not hold up
    };
};

// Makes one component per library object. It may return null when no component
// can be had; the library then imports nothing.
using MediaTagReaderFactory = std::function<std::unique_ptr<IMediaTagReader>()>;
