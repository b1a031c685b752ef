// The media-information component on TagLib.
//
// Which files it reads. A file is audio when it is a regular file that TagLib
// recognises by its content (not by its name) as one of the kinds of
// mediatag/audiokinds.h, tried in the order WAV, AIFF/AIFF-C, Ogg (Vorbis,
// Opus, Speex, FLAC), ASF, FLAC, MP4, WavPack, Musepack, TrueAudio, MPEG audio,
// and whose audio properties give a sampling rate, a channel count and at least
// one sample frame. Everything else is refused without a crash: a directory
// (even one named x.mp3), a FIFO or device, a zero-byte file, a text file named
// .wav, a file cut inside its headers, a stream cut after its headers (an Ogg
// file with no audio page), an MP4 file with no AAC or ALAC track, a name that
// does not exist or cannot be opened, and a name that holds a NUL character.
// File names are bytes: a name that is not UTF-8 reaches the component as the
// lone units U+DC80..U+DCFF of platform/text.h and opens its file.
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
// Numbers (each taken in its stored width and signedness, never wrapping):
//   GetAudioType     the kind's number in mediatag/audiokinds.h (1 wav, 2 mp3,
//                    3 mp2, 4 Ogg Vorbis, 5 wma, 6 FLAC, 7 Ogg FLAC, 8 MP4 AAC,
//                    9 MP4 ALAC, 10 Opus, 11 AIFF, 12 AIFF-C, 13 WavPack,
//                    14 Musepack, 15 Speex, 16 TrueAudio); 0 no current file
//   GetFrequency     Hz (Opus: 48000, the rate it always decodes at)
//   GetBitrate       kbit/s, 0 or more: the average over the audio frames for
//                    MPEG with a Xing/Info header, the nominal rate a Vorbis or
//                    Speex stream declares, otherwise what TagLib reports
//   GetDuration      milliseconds, as TagLib measures the stream
//   GetSize          bytes of the file (capped at INT32_MAX)
//   GetSamples       sample frames: exact for WAV, AIFF, FLAC, WavPack,
//                    Musepack and TrueAudio (their frame counts), Ogg Vorbis and
//                    Speex (last granule position less the first) and MPEG with
//                    a Xing/Info header (frame count times frame length,
//                    encoder delay included); otherwise duration times rate
//   GetChannels      channel count
//   GetBitsPerSample the sample width of WAV, AIFF, FLAC, ALAC, WavPack,
//                    TrueAudio and ASF; 0 for the lossy codecs without one
//   GetFormatTag     the WAVE format tag, 0 to 65535: the WAV file's own tag
//                    (1 PCM, 3 IEEE float, 0xFFFE extensible, ...); 0x55 MPEG
//                    layer 3, 0x50 MPEG layer 1/2, 0x160..0x163 WMA 1, 2, 9 Pro,
//                    9 Lossless (0 another ASF codec), 0x674F Vorbis, 0xF1AC
//                    FLAC (native and in Ogg), 0xFF AAC, 0x6C61 ALAC, 0x704F
//                    Opus, 0xA109 Speex, 0x5756 WavPack, 0x77A1 TrueAudio; AIFF
//                    1, AIFF-C by its compression (1 PCM, 3 float, 6 A-law,
//                    7 mu-law, 0 another); 0 Musepack
//   GetFormatString  e.g. "MPEG-1 Layer 3, 128 kbit/s, 44100 Hz, joint stereo",
//                    "FLAC 16 bit, 880 kbit/s, 44100 Hz, stereo"
//   GetYear, GetTrackNumber  0 when absent; the track is capped at 32767
//   GetGenreNumber   the genre table entry of the file's genre: an ID3v2
//                    numeric genre reference or ID3v1 genre number 0 to 147,
//                    or a genre text equal to an entry byte for byte (so
//                    "Acoustic" is not "Acoustic "); 255 when none matches
//
// Texts are cut to at most maxTextBytes (64 KiB) of UTF-8 at a character
// boundary. An ID3v2 frame larger than maxId3v2FrameBytes (1 MiB) is not
// decoded, so a hostile 100 MB title costs the tag's bytes once and no more;
// such a frame counts as absent. (TagLib gives no such hook for the ID3v2
// chunk of WAV and AIFF files, nor for the other kinds of tag.)
//
// Where each of the twelve tags is read from. A format with several tags tries
// them in the order its row gives, field by field: the first tag that has a
// field decides it (for the genre, the first that names one).
//
//   format                           tags, in order
//   WAV                              ID3v2 chunk, RIFF INFO
//   AIFF, AIFF-C, TrueAudio          ID3v2 (TrueAudio: then ID3v1)
//   MP3, MP2                         ID3v2, APE, ID3v1
//   FLAC                             Vorbis comment, ID3v2, ID3v1
//   Ogg Vorbis, Opus, Speex, FLAC    Vorbis comment
//   MP4 (AAC, ALAC)                  MP4 atoms
//   ASF                              ASF attributes
//   WavPack, Musepack                APE, ID3v1
//
//   tag             ID3v2             Vorbis comment    ASF                RIFF INFO  MP4 atom      APE item
//   Title           TIT2              TITLE             Title              INAM       (c)nam        Title
//   Artist          TPE1              ARTIST            Author             IART       (c)ART        Artist
//   Album           TALB              ALBUM             WM/AlbumTitle      IPRD       (c)alb        Album
//   Comments        COMM (no descr.   DESCRIPTION,      Description,       ICMT       (c)cmt        Comment
//                   first)            COMMENT           WM/Comments
//   Year            TDRC (TYER)       DATE, YEAR        WM/Year            ICRD       (c)day        Year
//   Track           TRCK              TRACKNUMBER       WM/TrackNumber     IPRT       trkn          Track
//   Genre           TCON              GENRE             WM/Genre           IGNR       (c)gen, gnre  Genre
//   Copyright       TCOP              COPYRIGHT         Copyright          ICOP       cprt          Copyright
//   URL             WXXX (no descr.), URL               WM/AuthorURL,      -          iTunes URL,   URL, WWW
//                   WOAR, WOAF                          WM/UserWebURL,                WWW
//                                                       WM/PromotionURL
//   EncodedBy       TENC              ENCODED-BY,       WM/EncodedBy       ITCH       (c)enc,       EncodedBy,
//                                     ENCODEDBY,                                      (c)too        Encoded By,
//                                     ENCODER                                                       Encoded-By
//   Composer        TCOM              COMPOSER          WM/Composer        IMUS       (c)wrt        Composer
//   OriginalArtist  TOPE              ORIGINALARTIST    WM/OriginalArtist  -          iTunes        Original Artist,
//                                                                                     ORIGINALARTIST, OriginalArtist
//                                                                                     ORIGINAL ARTIST
//   ID3v1 has title, artist, album, comment, year, track and a genre number.
//   (c) is the byte 0xA9 of the atom's name; "iTunes X" is the free-form atom
//   ----:com.apple.iTunes:X. Vorbis, APE and ASF names match without regard to
//   case where the tag format says so. Where a field holds several values the
//   first non-empty one is taken. Empty where the file has none.
//
// Configure accepts any value and changes nothing. No operation throws.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "library/mediatagreader.h"
#include "mediatag/mediafile.h"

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
    int32_t GetRefusal() const override { return refusal_; }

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
        int32_t refusal = refusalNone;
    };

    MediaFileInfo info_;
    int32_t refusal_ = refusalNone;
    std::optional<Probe> probe_;
};

// The factory the library object is given.
std::unique_ptr<IMediaTagReader> makeTagLibReader();
