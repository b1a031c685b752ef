// Test helper: writes small real audio files with the command-line encoders
// (sox for the signal and WAV, lame for mp3, oggenc for Ogg Vorbis, flac for
// FLAC native and in Ogg, opusenc for Opus, mpcenc for Musepack, ffmpeg for
// mp2, wma, MP4 AAC and ALAC, AIFF and AIFF-C, WavPack, Speex, TrueAudio,
// tagged WAV and mp3 with an ID3v2.4 tag), so tests check values
// against what the encoder was told rather than against files of unknown origin.
// Files of about 0.2 s take a few kilobytes and a few tens of milliseconds each.
//
// The signal is a 440 Hz sine. Output is deterministic: no dither, a fixed Ogg
// serial number, ffmpeg in bit-exact mode. The tools are run directly (no
// shell), with a UTF-8 locale so that tag texts pass through as UTF-8.
// makeAudioFile throws std::runtime_error naming the command and its output
// when a tool is missing or fails (scripts/setup installs them), and
// std::invalid_argument for a request the chosen encoder cannot honour.
#pragma once

#include <string>

namespace testing_support {

enum class AudioKind { wav, mp3, mp2, ogg, wma, flac, oggflac, aac, alac, opus, aiff, aifc, wavpack, musepack, speex, tta };

// Which ID3 tags an mp3 with tags gets: lame writes v1, v2.3 or both; v24 has
// ffmpeg encode the file and write an ID3v2.4 tag (which stores a genre number
// as a numeric reference where lame writes its own genre name).
enum class Id3Tags { v1, v2, both, v24 };

// Tag texts in UTF-8; empty texts and zero numbers are not written.
// wav (RIFF INFO): title, artist, album, year, track, genre, comment, copyright (ICOP), encodedBy (ITCH).
// mp3 ID3v1: title, artist, album, year, track, genre (a table name or number), comment.
// mp3 ID3v2: all of them (copyright TCOP, url WOAR, encodedBy TENC, composer TCOM, originalArtist TOPE);
//   with v24 all but url.
// ogg, wma, flac, oggflac, opus, wavpack, musepack: all of them.
// aac, alac: all but url and originalArtist (no muxer atom for them).
// aiff, aifc: all but url (ID3v2 text frames only).
// speex: all of them as Vorbis comments.
// mp2, tta: none (tta's muxer writes an APE tag, which TrueAudio files do not have).
struct AudioTags {
    std::string title, artist, album, genre, comment;
    std::string copyright, url, encodedBy, composer, originalArtist;
    int year = 0;
    int track = 0;

    bool empty() const;
};

struct AudioRecipe {
    AudioKind kind = AudioKind::wav;
    int sampleRate = 44100;      // Hz
    int channels = 2;
    int bitsPerSample = 16;      // wav, flac, oggflac, alac, aiff, aifc, wavpack, tta: 8, 16, 24 or 32
    double seconds = 0.2;
    int bitrate = 128;           // kbit/s: mp3 CBR, mp2, ogg (managed), wma, aac, opus
    bool vbr = false;            // mp3: variable bit rate (lame -V 4) instead of CBR
    int quality = -1;            // ogg: oggenc -q quality in place of the managed bit rate, when 0 or more
    Id3Tags id3 = Id3Tags::v2;   // mp3 only
    AudioTags tags;
};

// Writes the file at path, whatever its extension says.
void makeAudioFile(const std::string& path, const AudioRecipe& audio);

}  // namespace testing_support
