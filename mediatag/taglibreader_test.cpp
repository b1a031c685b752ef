/*
 * Checks that TagLibReader reports the technical values and tags that generated audio files were
 * made with, and that it refuses and clears on input that is not audio. The usual path is a recipe
 * built by audioOf, with or tagged, turned into a file by Fixtures, then a LoadFile whose getters
 * are compared with the recipe. Generated files are shared within the process, so tests that
 * rename, cut or resize a file work on a copy in a temporary directory. Later tests cover probing
 * before loading, descriptor use, damaged input and the 32-bit size limit.
 */
#include "mediatag/taglibreader.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "mediatag/genretable.h"
#include "platform/text.h"
#include "testing/audio_fixtures.h"
#include "mediatag/tags_test_support.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::AudioTags;
using testing_support::Id3Tags;

// Generated files are shared by all tests of this executable; each is made on first use.
class Fixtures {
public:
    // The name alone is the key. A second call with a name already made returns the first file,
    // whatever recipe it passes, so a new recipe needs a new name. The function-local static is
    // built on the first call and lasts until the process ends.
    static const std::string& file(const std::string& name, const AudioRecipe& audio) {
        static Fixtures fixtures;
        auto it = fixtures.made_.find(name);
        if (it == fixtures.made_.end()) {
            std::string path = fixtures.dir_.file(name);
            testing_support::makeAudioFile(path, audio);
            it = fixtures.made_.emplace(name, path).first;
        }
        return it->second;
    }

private:
    testing_support::TempDir dir_;
    // Maps the short name to the full path. References handed out by file() stay valid while more
    // entries are added, because std::map does not move its nodes.
    std::map<std::string, std::string> made_;
};

// Fields not set here, such as the length in seconds and the tags, keep the defaults of
// AudioRecipe.
AudioRecipe audioOf(AudioKind kind, int rate = 44100, int channels = 2) {
    AudioRecipe s;
    s.kind = kind;
    s.sampleRate = rate;
    s.channels = channels;
    return s;
}

const std::string& plainWav() { return Fixtures::file("plain.wav", audioOf(AudioKind::wav)); }

// Texts are compared as UTF-8, so expectations can be plain char literals and a failed check
// prints readable text.
std::string utf8(const std::u16string& text) { return utf16ToUtf8(text); }

// Truncating lets a test reuse one path without bytes left over from a longer file. The stream is
// closed on return, so the bytes are written out before a reader opens the path.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string prefixOf(const std::string& path, size_t length) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    // A file shorter than the requested length gives just the bytes it has: asking for 2000 from a
    // 300-byte file returns 300, without trailing zeros.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// The state without a current file: numbers are 0 and texts are empty. A new getter with state
// that LoadFile must reset belongs in here too.
void expectCleared(const TagLibReader& r) {
    EXPECT_EQ(r.GetAudioType(), 0);
    EXPECT_EQ(r.GetFrequency(), 0);
    EXPECT_EQ(r.GetBitrate(), 0);
    EXPECT_EQ(r.GetDuration(), 0);
    EXPECT_EQ(r.GetSize(), 0);
    EXPECT_EQ(r.GetSamples(), 0);
    EXPECT_EQ(r.GetChannels(), 0);
    EXPECT_EQ(r.GetBitsPerSample(), 0);
    EXPECT_EQ(r.GetFormatTag(), 0);
    EXPECT_EQ(r.GetYear(), 0);
    EXPECT_EQ(r.GetTrackNumber(), 0);
    // The genre is the one number whose empty value is not 0, since 0 is a real table entry
    // (Blues).
    EXPECT_EQ(r.GetGenreNumber(), 255);
    for (const std::u16string& text :
         {r.GetFormatString(), r.GetAlbum(), r.GetArtist(), r.GetComments(), r.GetCopyright(), r.GetTitle(),
          r.GetURL(), r.GetEncodedBy(), r.GetComposer(), r.GetOriginalArtist()}) {
        EXPECT_EQ(utf8(text), "");
    }
}

// The rows of the table below are initialized by position, so adding or moving a field means
// changing all rows with it.
struct TechnicalCase {
    const char* name;
    AudioRecipe audio;
    int audioType;
    int formatTag;
    int bitsPerSample;
    int bitrate;             // expected kbit/s; 0: only checked to be positive
    int maxExtraMs;          // the encoder's delay and padding, on top of the signal's length
    bool exactSamples;       // the format counts its sample frames
    // nullptr where the text is not checked.
    const char* formatString;
};

// Completes a recipe from audioOf. A bitrate of 0 is passed for PCM, where the rate follows from
// the format, and for the variable-rate MP3, where no single figure is asked for.
AudioRecipe with(AudioRecipe s, int bits, int bitrate, bool vbr = false) {
    s.bitsPerSample = bits;
    s.bitrate = bitrate;
    s.vbr = vbr;
    return s;
}

// For PCM the expected bit rate is rate times bits times channels, cut to whole kbit/s: 44100 * 16
// * 2 = 1411200 bit/s gives 1411. For the encoded kinds it is the rate given to the encoder. The
// Ogg Vorbis and MP3 rows expect 0 bits per sample although their input has 16.
TEST(TagLibReader, TechnicalValuesMatchWhatTheEncoderWasTold) {
    const TechnicalCase cases[] = {
        {"cd.wav", with(audioOf(AudioKind::wav), 16, 0), 1, 1, 16, 1411, 0, true, "PCM 16 bit, 1411 kbit/s, 44100 Hz, stereo"},
        {"hi.wav", with(audioOf(AudioKind::wav, 48000, 1), 24, 0), 1, 1, 24, 1152, 0, true, nullptr},
        {"lo.wav", with(audioOf(AudioKind::wav, 8000, 1), 8, 0), 1, 1, 8, 64, 0, true, "PCM 8 bit, 64 kbit/s, 8000 Hz, mono"},
        {"six.wav", with(audioOf(AudioKind::wav, 32000, 6), 16, 0), 1, 1, 16, 3072, 0, true, nullptr},
        {"cbr.mp3", with(audioOf(AudioKind::mp3), 16, 128), 2, 0x55, 0, 128, 60, true, nullptr},
        {"mono22.mp3", with(audioOf(AudioKind::mp3, 22050, 1), 16, 64), 2, 0x55, 0, 64, 80, true,
         "MPEG-2 Layer 3, 64 kbit/s, 22050 Hz, mono"},
        {"vbr.mp3", with(audioOf(AudioKind::mp3), 16, 0, true), 2, 0x55, 0, 0, 60, true, nullptr},
        {"layer2.mp2", with(audioOf(AudioKind::mp2), 16, 128), 3, 0x50, 0, 128, 60, false,
         "MPEG-1 Layer 2, 128 kbit/s, 44100 Hz, stereo"},
        {"vorbis.ogg", with(audioOf(AudioKind::ogg), 16, 96), 4, 0x674F, 0, 96, 0, true,
         "Ogg Vorbis, 96 kbit/s, 44100 Hz, stereo"},
        {"vorbis48.ogg", with(audioOf(AudioKind::ogg, 48000, 1), 16, 64), 4, 0x674F, 0, 64, 0, true, nullptr},
        {"wma2.wma", with(audioOf(AudioKind::wma), 16, 64), 5, 0x161, 16, 64, 60, false,
         "WMA 2, 64 kbit/s, 44100 Hz, stereo"},
    };
    for (const TechnicalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = Fixtures::file(c.name, c.audio);
        TagLibReader r;
        // A failed ASSERT leaves the whole test, so a refused file also skips the rows after it;
        // the EXPECT checks below let the loop go on.
        ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(path)));
        r.LoadFile(utf8ToUtf16(path));
        EXPECT_EQ(r.GetAudioType(), c.audioType);
        EXPECT_EQ(r.GetFormatTag(), c.formatTag);
        EXPECT_EQ(r.GetFrequency(), c.audio.sampleRate);
        EXPECT_EQ(r.GetChannels(), c.audio.channels);
        EXPECT_EQ(r.GetBitsPerSample(), c.bitsPerSample);
        EXPECT_EQ(r.GetSize(), static_cast<int32_t>(std::filesystem::file_size(path)));
        if (c.bitrate != 0) {
            EXPECT_EQ(r.GetBitrate(), c.bitrate);
        } else {
            EXPECT_GT(r.GetBitrate(), 0);
        }
        const int signalMs = static_cast<int>(c.audio.seconds * 1000);
        // The duration may exceed the signal by the encoder's padding but must never fall short of
        // it. With maxExtraMs 0 both bounds meet and the duration has to be exact.
        EXPECT_GE(r.GetDuration(), signalMs);
        EXPECT_LE(r.GetDuration(), signalMs + c.maxExtraMs);
        const int64_t signalFrames = static_cast<int64_t>(c.audio.seconds * c.audio.sampleRate);
        if (c.maxExtraMs == 0) {
            // Formats without padding must give the signal's frame count exactly, channels not
            // multiplied in: one second at 44100 Hz is 44100 for mono and stereo alike.
            EXPECT_EQ(r.GetSamples(), signalFrames);
        } else {
            // Frames measured or derived from the duration agree with it within one millisecond.
            EXPECT_GE(r.GetSamples(), signalFrames);
            // The tolerance is the number of frames in one millisecond plus one for rounding, 44 +
            // 1 = 45 at 44100 Hz. The product is taken in 64 bits because 44100 times a duration
            // in milliseconds passes the 32-bit range after about 48 seconds.
            EXPECT_NEAR(r.GetSamples(), int64_t{r.GetDuration()} * c.audio.sampleRate / 1000,
                        c.audio.sampleRate / 1000 + 1);
        }
        if (c.formatString != nullptr) {
            EXPECT_EQ(utf8(r.GetFormatString()), c.formatString);
        }
        EXPECT_EQ(r.GetGenreNumber(), 255);
        EXPECT_EQ(utf8(r.GetTitle()), "");
    }
}

// Uses the same names and recipes as the table of technical values, so whichever test runs first
// makes the files. A count worked out from a duration in milliseconds would rarely be a multiple
// of the frame size, which is what the remainder checks rely on.
TEST(TagLibReader, Mp3FramesComeFromTheXingHeader) {
    // lame writes an Info frame, so the count is whole frames of 1152 (MPEG-1) or 576 (MPEG-2) samples.
    TagLibReader r;
    r.LoadFile(utf8ToUtf16(Fixtures::file("cbr.mp3", with(audioOf(AudioKind::mp3), 16, 128))));
    EXPECT_EQ(r.GetSamples() % 1152, 0);
    // rfind with position 0 tests for a prefix. The channel text after the last comma is left
    // open.
    EXPECT_EQ(utf8(r.GetFormatString()).rfind("MPEG-1 Layer 3, 128 kbit/s, 44100 Hz, ", 0), 0u)
        << utf8(r.GetFormatString());
    // The same reader loads a second file, so the values of the first must be replaced.
    r.LoadFile(utf8ToUtf16(Fixtures::file("mono22.mp3", with(audioOf(AudioKind::mp3, 22050, 1), 16, 64))));
    EXPECT_EQ(r.GetSamples() % 576, 0);
}


struct TagCase {
    const char* name;
    AudioRecipe audio;
    int genreNumber;
};

// Keeps audioOf's 44100 Hz stereo; only the tags and the ID3 version vary.
AudioRecipe tagged(AudioKind kind, const AudioTags& tags, Id3Tags id3 = Id3Tags::v2) {
    AudioRecipe s = audioOf(kind);
    s.tags = tags;
    s.id3 = id3;
    return s;
}

// Each recipe's own tags serve as the expectation, so a row needs only the genre number beside
// them. The rows cover ID3v2, ID3v1 and both together, as well as the tags of Ogg, WMA and WAV
// files.
TEST(TagLibReader, TagsMatchWhatTheEncoderWrote) {
    // The last character, U+1F3B5, takes four bytes in UTF-8 and the two units D83C DFB5 in
    // UTF-16, so a conversion that handles single units alone would fail here.
    const std::string unicodeTitle = "T\u00eftle \u266b \u65e5\u672c \U0001F3B5";  // includes a surrogate pair
    AudioTags basic = fullTags("Plain Title");
    // ID3v1 has no fields for these five, so expectTags must find them empty. The WAV row uses the
    // same reduced set.
    basic.copyright = basic.url = basic.encodedBy = basic.composer = basic.originalArtist = "";
    AudioTags id3v1 = basic;
    // A genre number other than Jazz's 8, so the ID3v1 row cannot pass with the value the other
    // rows expect.
    id3v1.genre = "99";
    const TagCase cases[] = {
        {"id3v2.mp3", tagged(AudioKind::mp3, fullTags(unicodeTitle)), 8},
        {"id3v1.mp3", tagged(AudioKind::mp3, id3v1, Id3Tags::v1), 99},
        {"both.mp3", tagged(AudioKind::mp3, fullTags("Plain Title"), Id3Tags::both), 8},
        {"tagged.ogg", tagged(AudioKind::ogg, fullTags(unicodeTitle)), 8},
        {"tagged.wma", tagged(AudioKind::wma, fullTags(unicodeTitle)), 8},
        {"tagged.wav", tagged(AudioKind::wav, basic), 8},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        TagLibReader r;
        r.LoadFile(utf8ToUtf16(Fixtures::file(c.name, c.audio)));
        ASSERT_NE(r.GetAudioType(), 0);
        expectTags(r, c.audio.tags);
        // expectTags leaves the genre out, because the tag holds a text or a reference while the
        // getter returns a table number.
        EXPECT_EQ(r.GetGenreNumber(), c.genreNumber);
    }
}

// Covers the ways a genre reaches the reader: a stored ID3v1 number, a numeric reference in ID3v2
// text, and plain text looked up in the table. Whatever has no table entry must give 255, never 0,
// which means Blues.
TEST(TagLibReader, GenreNumberIsTheTableEntryOrNone) {
    struct GenreCase {
        const char* name;
        AudioKind kind;
        Id3Tags id3;
        const char* genre;
        int expected;
    } cases[] = {
        {"g-acoustic-v1.mp3", AudioKind::mp3, Id3Tags::v1, "Acoustic", 99},   // ID3v1 stores the number
        {"g-acoustic-v2.mp3", AudioKind::mp3, Id3Tags::v2, "Acoustic", 255},  // lame writes the text "Acoustic"
        {"g-ref-v24.mp3", AudioKind::mp3, Id3Tags::v24, "99", 99},            // a numeric reference
        {"g-ref-old.mp3", AudioKind::mp3, Id3Tags::v24, "(17)", 17},          // the ID3v2.3 form of it
        {"g-ref-out.mp3", AudioKind::mp3, Id3Tags::v24, "200", 255},          // past the table
        {"g-none-v1.mp3", AudioKind::mp3, Id3Tags::v1, "", 255},
        {"g-blues-v1.mp3", AudioKind::mp3, Id3Tags::v1, "Blues", 0},
        {"g-synth-v1.mp3", AudioKind::mp3, Id3Tags::v1, "147", 147},
        // lame stores 12 in the ID3v1 tag; the ID3v2 text is the file's genre and is unknown.
        {"g-unknown-both.mp3", AudioKind::mp3, Id3Tags::both, "Shoegaze", 255},
        {"g-acoustic.ogg", AudioKind::ogg, Id3Tags::v2, "Acoustic", 255},  // text must match byte for byte
        {"g-acoustic-blank.ogg", AudioKind::ogg, Id3Tags::v2, "Acoustic ", 99},
        {"g-lower.ogg", AudioKind::ogg, Id3Tags::v2, "rock", 255},
        {"g-cc.wma", AudioKind::wma, Id3Tags::v2, "Contemporary C", 140},
        {"g-rock.wav", AudioKind::wav, Id3Tags::v2, "Rock", 17},
    };
    for (const GenreCase& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRecipe s = audioOf(c.kind);
        s.id3 = c.id3;
        // The title is set in all rows, so the one with an empty genre still asks for a tag to be
        // written.
        s.tags.title = "x";
        s.tags.genre = c.genre;
        TagLibReader r;
        r.LoadFile(utf8ToUtf16(Fixtures::file(c.name, s)));
        ASSERT_NE(r.GetAudioType(), 0);
        EXPECT_EQ(r.GetGenreNumber(), c.expected);
    }
}

// No recipe here sets a tag, yet the audio itself must be accepted. GetEncodedBy is not in the
// list, so an encoder that names itself there does not fail the test.
TEST(TagLibReader, FileWithoutTagsHasEmptyTexts) {
    for (auto [name, kind] : {std::pair{"bare.mp3", AudioKind::mp3}, {"bare.ogg", AudioKind::ogg},
                              {"bare.wma", AudioKind::wma}, {"bare.mp2", AudioKind::mp2}}) {
        SCOPED_TRACE(name);
        TagLibReader r;
        r.LoadFile(utf8ToUtf16(Fixtures::file(name, audioOf(kind))));
        ASSERT_NE(r.GetAudioType(), 0);
        for (const std::u16string& text : {r.GetAlbum(), r.GetArtist(), r.GetComments(), r.GetCopyright(),
                                           r.GetTitle(), r.GetURL(), r.GetComposer(), r.GetOriginalArtist()}) {
            EXPECT_EQ(utf8(text), "");
        }
        EXPECT_EQ(r.GetYear(), 0);
        EXPECT_EQ(r.GetTrackNumber(), 0);
        EXPECT_EQ(r.GetGenreNumber(), 255);
    }
}

// Each copy carries the extension of another format, so a reader that trusted the name would
// report 2 or 5 here instead of 1 and 4.
TEST(TagLibReader, FormatIsFoundByContentNotByName) {
    testing_support::TempDir dir;
    const std::string wavNamedMp3 = dir.file("really-a-wav.mp3");
    const std::string oggNamedWma = dir.file("really-an-ogg.WMA");
    std::filesystem::copy_file(plainWav(), wavNamedMp3);
    std::filesystem::copy_file(Fixtures::file("bare.ogg", audioOf(AudioKind::ogg)), oggNamedWma);
    TagLibReader r;
    r.LoadFile(utf8ToUtf16(wavNamedMp3));
    EXPECT_EQ(r.GetAudioType(), 1);
    r.LoadFile(utf8ToUtf16(oggNamedWma));
    EXPECT_EQ(r.GetAudioType(), 4);
}

// Files and names the component must refuse, each after a good file was loaded,
// so that a refusal which kept the old state would show.
TEST(TagLibReader, RefusesWhatIsNotAudioAndClearsTheCurrentFile) {
    testing_support::TempDir dir;
    const std::string mp3 = Fixtures::file("id3v2.mp3", tagged(AudioKind::mp3, fullTags("Kept?")));
    const std::string ogg = Fixtures::file("bare.ogg", audioOf(AudioKind::ogg));
    const std::string wma = Fixtures::file("bare.wma", audioOf(AudioKind::wma));

    std::string noise;
    // A fixed seed makes the noise the same in every run, so a failure can be repeated.
    uint32_t state = 12345;
    for (int i = 0; i < 4096; i++) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte of the state, because the low bits of a generator modulo 2^32 repeat
        // after short cycles; the lowest one merely alternates.
        noise.push_back(static_cast<char>(state >> 24));
    }
    // An MPEG frame sync with a header that names no valid bit rate or rate, repeated.
    std::string badSync;
    // With 256 bytes of 0xFF a scan finds another sync pattern one byte after each rejected
    // header, so it has to give up at the end of the data and not after the first miss.
    for (int i = 0; i < 64; i++) badSync += std::string("\xFF\xFF\xFF\xFF", 4);

    struct Hostile {
        const char* name;
        std::string bytes;
    } files[] = {
        {"zero.mp3", ""},
        {"text.wav", "RIFF? no, just a text file named like audio\n"},
        {"noise.mp3", noise},
        {"sync.mp3", badSync},
        {"tag-only.mp3", prefixOf(mp3, 100)},        // cut inside the ID3v2 tag: no audio frame
        {"header.wav", prefixOf(plainWav(), 40)},    // cut inside the fmt chunk
        {"data.wav", prefixOf(plainWav(), 2000)},    // data chunk shorter than it says
        {"headers.ogg", prefixOf(ogg, 200)},         // no audio page
        {"header.wma", prefixOf(wma, 100)},          // cut inside the ASF header
    };
    std::vector<std::string> names;
    for (const Hostile& f : files) {
        writeBytes(dir.file(f.name), f.bytes);
        names.push_back(dir.file(f.name));
    }
    // Names that cannot be read as a regular file follow: a directory, a pipe, a missing file, an
    // empty name and a path ending in a slash. Each audio-like extension must not be enough to
    // accept them.
    std::filesystem::create_directory(dir.file("folder.mp3"));
    names.push_back(dir.file("folder.mp3"));
    ASSERT_EQ(mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);  // must not wait for a writer
    names.push_back(dir.file("pipe.mp3"));
    names.push_back(dir.file("missing.mp3"));
    names.push_back("");
    names.push_back(dir.path() + "/");

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A fresh reader with a good file loaded for each name, so that the cleared state checked
        // below comes from this refusal and not from an earlier one.
        TagLibReader r;
        r.LoadFile(utf8ToUtf16(mp3));
        ASSERT_EQ(r.GetAudioType(), 2);
        EXPECT_FALSE(r.IsSupportedFile(utf8ToUtf16(name)));
        EXPECT_EQ(r.GetAudioType(), 2) << "IsSupportedFile must not change the current file";
        // Unlike the probe above, a refused load must drop the current file: type 2 becomes 0 and
        // the MP3's tags disappear.
        r.LoadFile(utf8ToUtf16(name));
        expectCleared(r);
    }
}

TEST(TagLibReader, NameWithNulIsRefusedEvenWhenItsPrefixExists) {
    TagLibReader r;
    std::u16string name = utf8ToUtf16(plainWav());
    // Appended as a single unit, since a literal with the NUL inside would end there when added as
    // a C string. Passed on as a C string, the whole name would open the existing plain.wav.
    name.push_back(u'\0');
    name += u".junk";
    EXPECT_FALSE(r.IsSupportedFile(name));
    r.LoadFile(name);
    EXPECT_EQ(r.GetAudioType(), 0);
}

// The directory entry is created from UTF-8 and the reader gets the same name in UTF-16, so both
// conversions must agree for the file to be found.
TEST(TagLibReader, UnicodeFileNamesAreOpened) {
    testing_support::TempDir dir;
    const std::string name = dir.file("caf\u00e9 \u266b \u65e5\u672c.wav");
    std::filesystem::copy_file(plainWav(), name);
    TagLibReader r;
    EXPECT_TRUE(r.IsSupportedFile(utf8ToUtf16(name)));
    r.LoadFile(utf8ToUtf16(name));
    EXPECT_EQ(r.GetAudioType(), 1);
    EXPECT_EQ(r.GetFrequency(), 44100);
}

// Whatever a probe remembers may be used by LoadFile just for the same, unchanged file. The three
// parts change the file after the probe, leave it alone, and load a different one.
TEST(TagLibReader, LoadAfterProbeReadsAFileChangedInBetween) {
    testing_support::TempDir dir;
    const std::string name = dir.file("changing.wav");
    std::filesystem::copy_file(plainWav(), name);
    TagLibReader r;
    ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(name)));
    // Replaced by another file under the same name: a new inode and size.
    const std::string other = Fixtures::file("hi.wav", with(audioOf(AudioKind::wav, 48000, 1), 24, 0));
    std::filesystem::copy_file(other, dir.file("next.wav"));
    // Renaming puts a new inode under the old name, whereas copying over it would have kept the
    // inode. The new file has 48000 Hz instead of 44100, so the check below tells which one was
    // read.
    std::filesystem::rename(dir.file("next.wav"), name);
    r.LoadFile(utf8ToUtf16(name));
    EXPECT_EQ(r.GetFrequency(), 48000);

    // Probing the unchanged file and then loading it gives what a plain load gives.
    ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(plainWav())));
    r.LoadFile(utf8ToUtf16(plainWav()));
    EXPECT_EQ(r.GetFrequency(), 44100);
    EXPECT_EQ(r.GetChannels(), 2);

    // A probe of another file does not stand in for the file loaded.
    ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(name)));
    r.LoadFile(utf8ToUtf16(plainWav()));
    EXPECT_EQ(r.GetFrequency(), 44100);
}

TEST(TagLibReader, FactoryMakesIndependentComponents) {
    std::unique_ptr<IMediaTagReader> a = makeTagLibReader();
    std::unique_ptr<IMediaTagReader> b = makeTagLibReader();
    a->Configure(1);
    a->LoadFile(utf8ToUtf16(plainWav()));
    EXPECT_EQ(a->GetAudioType(), 1);
    // Nothing was loaded into b, so it must still show the starting state. If the two shared their
    // state, b would report the 1 that a has.
    EXPECT_EQ(b->GetAudioType(), 0);
    EXPECT_EQ(b->GetGenreNumber(), 255);
}

}  // namespace

namespace {

// Reads the sample tree under AL_SAMPLES_DIR, a path set by the build, and not generated fixtures.
// A change to a sample's tags has to be matched by its row here.
TEST(TagLibReader, CommittedSamplesReadAsTheirScriptMadeThem) {
    struct Sample {
        const char* path;
        int audioType;  // 0: refused
        const char* artist;
        const char* album;
        const char* title;
        int genreNumber;
    } samples[] = {
        {"Rock/The Pebbles/Stone Road/01 Stone Road.mp3", 2, "The Pebbles", "Stone Road", "Stone Road", 17},
        {"Rock/The Pebbles/Stone Road/02 Gravel.mp3", 2, "The Pebbles", "Stone Road", "Gravel", 17},
        {"Rock/Quiet Hours/Night Drive/01 Headlights.ogg", 4, "Quiet Hours", "Night Drive", "Headlights", 99},
        {"Rock/Quiet Hours/Night Drive/02 Tunnel.wma", 5, "Quiet Hours", "Night Drive", "Tunnel", 17},
        {"Jazz/\u00c9lan Trio/Smoke Rings/01 Ronds de fum\u00e9e.mp3", 2, "\u00c9lan Trio", "Smoke Rings",
         "Ronds de fum\u00e9e \u266b", 8},
        {"Jazz/\u00c9lan Trio/Smoke Rings/02 Brushes.wav", 1, "\u00c9lan Trio", "Smoke Rings", "Brushes", 8},
        {"Unsorted/untitled.mp2", 3, "", "", "", 255},
        {"Unsorted/FIELD RECORDING.WAV", 1, "", "", "", 255},
        {"Unsorted/broken.mp3", 0, "", "", "", 255},
        {"Unsorted/notes.txt", 0, "", "", "", 255},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.path);
        const std::u16string name = utf8ToUtf16(std::string(AL_SAMPLES_DIR) + "/" + s.path);
        TagLibReader r;
        // Probe and load must agree: a row with type 0 is refused by the first and left empty by
        // the second, as the loop still compares its texts and genre.
        EXPECT_EQ(r.IsSupportedFile(name), s.audioType != 0);
        r.LoadFile(name);
        EXPECT_EQ(r.GetAudioType(), s.audioType);
        EXPECT_EQ(utf8(r.GetArtist()), s.artist);
        EXPECT_EQ(utf8(r.GetAlbum()), s.album);
        EXPECT_EQ(utf8(r.GetTitle()), s.title);
        EXPECT_EQ(r.GetGenreNumber(), s.genreNumber);
    }
}

}  // namespace

namespace {

// Counts the entries Linux lists for this process. The iterator's own descriptor is among them,
// but equally so in each call, so two results can be compared.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count++;
    return count;
}

TEST(TagLibReader, ReadingManyFilesKeepsNoDescriptorOpen) {
    // An import of a large folder tree opens every file; one descriptor kept per
    // file would exhaust the process's limit.
    testing_support::TempDir dir;
    writeBytes(dir.file("text.mp3"), "not audio\n");
    // The fixtures are made before the first count, so making them cannot disturb it. The text
    // file and the directory take the refusal paths, where a descriptor must be closed as well.
    const std::vector<std::string> names = {
        plainWav(), Fixtures::file("bare.mp3", audioOf(AudioKind::mp3)), Fixtures::file("bare.ogg", audioOf(AudioKind::ogg)),
        Fixtures::file("bare.wma", audioOf(AudioKind::wma)), dir.file("text.mp3"), dir.path()};
    TagLibReader r;
    const size_t before = openDescriptors();
    // 50 rounds over 6 names make 300 probes and 300 loads. A descriptor lost for a single name in
    // one of the two calls would raise the count by 50.
    for (int round = 0; round < 50; round++) {
        for (const std::string& name : names) {
            r.IsSupportedFile(utf8ToUtf16(name));
            r.LoadFile(utf8ToUtf16(name));
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

namespace {

std::string readBytes(const std::string& path) { return prefixOf(path, std::filesystem::file_size(path)); }

// Every cut and every damaged copy of a real file is either refused or read as
// audio with a rate, channels and frames; never a crash or a half-read state.
TEST(TagLibReader, CutAndDamagedFilesAreRefusedOrReadWhole) {
    testing_support::TempDir dir;
    AudioTags tags = fullTags("Damaged");
    const std::vector<std::string> originals = {
        plainWav(), Fixtures::file("id3v2.mp3", tagged(AudioKind::mp3, fullTags("Kept?"))),
        Fixtures::file("bare.mp2", audioOf(AudioKind::mp2)), Fixtures::file("tagged.ogg", tagged(AudioKind::ogg, tags)),
        Fixtures::file("tagged.wma", tagged(AudioKind::wma, tags))};
    uint32_t state = 2024;
    // Drops the weak low 8 bits and yields values from 0 to 16777215. The fixed seed gives the
    // same damage in each run, provided the originals have the same bytes.
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const std::string victim = dir.file("victim");
    for (const std::string& original : originals) {
        const std::string bytes = readBytes(original);
        std::vector<std::string> variants;
        // The step keeps the number of cuts near 60 whatever the file size: 6000 bytes give a step
        // of 101 and cuts at 1, 102 and so on up to 5960.
        for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 60) variants.push_back(bytes.substr(0, cut));
        for (int copy = 0; copy < 30; copy++) {
            std::string damaged = bytes;
            // The mask lies between 1 and 255, so each step changes the byte it hits. Since C++17
            // the right side of ^= is evaluated first, so the mask is drawn before the offset and
            // the sequence is well defined.
            for (int flips = 0; flips < 8; flips++) damaged[next() % damaged.size()] ^= static_cast<char>(1 + next() % 255);
            variants.push_back(damaged);
        }
        for (size_t i = 0; i < variants.size(); i++) {
            SCOPED_TRACE(original + " variant " + std::to_string(i));
            writeBytes(victim, variants[i]);
            // Calls the function beneath the component, where an empty optional means refused.
            // Both outcomes are allowed; the checks after it hold for whatever was accepted.
            std::optional<MediaFileInfo> info = readMediaFile(victim);
            if (!info) continue;
            EXPECT_GE(info->audioType, 1);
            EXPECT_LE(info->audioType, 5);
            EXPECT_GT(info->frequency, 0);
            EXPECT_GT(info->channels, 0);
            EXPECT_GT(info->samples, 0);
            // The size must be that of the damaged copy on disk, not one a header claims.
            EXPECT_EQ(info->size, static_cast<int32_t>(variants[i].size()));
        }
    }
}

}  // namespace

namespace {

TEST(TagLibReader, SizeOfAFileBeyondTwoGigabytesIsCapped) {
    testing_support::TempDir dir;
    const std::string big = dir.file("big.mp3");
    std::filesystem::copy_file(Fixtures::file("cbr.mp3", with(audioOf(AudioKind::mp3), 16, 128)), big);
    // 3ull << 30 is 3221225472, above INT32_MAX (2147483647). A plain cast to int32_t would give
    // -1073741824 where the reader has to report the maximum.
    std::filesystem::resize_file(big, 3ull << 30);  // sparse: costs no disk space
    TagLibReader r;
    r.LoadFile(utf8ToUtf16(big));
    ASSERT_EQ(r.GetAudioType(), 2);
    EXPECT_EQ(r.GetSize(), INT32_MAX);
    EXPECT_EQ(r.GetFrequency(), 44100);
}

}  // namespace
