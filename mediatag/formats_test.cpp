// The kinds beyond the classic five, read from files their encoders made, and
// the hostile cases every kind must survive cheaply.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include "mediatag/audiokinds.h"
#include "mediatag/tags_test_support.h"
#include "mediatag/taglibreader.h"
#include "platform/text.h"
#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::AudioTags;

class Made {
public:
    static const std::string& file(const std::string& name, const AudioRecipe& audio) {
        static Made made;
        auto it = made.files_.find(name);
        if (it == made.files_.end()) {
            const std::string path = made.dir_.file(name);
            testing_support::makeAudioFile(path, audio);
            it = made.files_.emplace(name, path).first;
        }
        return it->second;
    }

private:
    testing_support::TempDir dir_;
    std::map<std::string, std::string> files_;
};

AudioRecipe recipe(AudioKind kind, int rate = 44100, int channels = 2, int bits = 16) {
    AudioRecipe s;
    s.kind = kind;
    s.sampleRate = rate;
    s.channels = channels;
    s.bitsPerSample = bits;
    s.bitrate = 64;
    return s;
}

std::string utf8(const std::u16string& text) { return utf16ToUtf8(text); }

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct KindCase {
    const char* name;
    AudioRecipe audio;
    int audioType;
    int formatTag;
    int bitsPerSample;
    int maxExtraMs;     // the encoder's delay and padding beyond the signal
    int maxShortMs;     // what the encoder leaves off its end
    bool exactSamples;  // the format counts its sample frames
    const char* formatStart;
};

const std::vector<KindCase>& kindCases() {
    static const std::vector<KindCase> cases = {
        {"cd.flac", recipe(AudioKind::flac), audioFlac, 0xF1AC, 16, 0, 1, true, "FLAC 16 bit, "},
        {"hi.flac", recipe(AudioKind::flac, 96000, 1, 24), audioFlac, 0xF1AC, 24, 0, 1, true, "FLAC 24 bit, "},
        {"cd.oga", recipe(AudioKind::oggflac), audioOggFlac, 0xF1AC, 16, 0, 1, true, "Ogg FLAC 16 bit, "},
        {"lossy.m4a", recipe(AudioKind::aac), audioMp4Aac, 0xFF, 0, 60, 1, false, "MP4 AAC, "},
        {"lossless.m4a", recipe(AudioKind::alac), audioMp4Alac, 0x6C61, 16, 10, 1, false, "MP4 ALAC 16 bit, "},
        {"voice.opus", recipe(AudioKind::opus), audioOpus, 0x704F, 0, 30, 1, false, "Ogg Opus, "},
        {"mono.opus", recipe(AudioKind::opus, 48000, 1), audioOpus, 0x704F, 0, 30, 1, false, "Ogg Opus, "},
        {"cd.aiff", recipe(AudioKind::aiff), audioAiff, 1, 16, 0, 1, true, "AIFF PCM 16 bit, "},
        {"cd.aifc", recipe(AudioKind::aifc, 22050, 1), audioAifc, 1, 16, 0, 1, true, "AIFF-C "},
        {"cd.wv", recipe(AudioKind::wavpack), audioWavPack, 0x5756, 16, 0, 1, true, "WavPack 16 bit, "},
        {"cd.mpc", recipe(AudioKind::musepack), audioMusepack, 0, 0, 60, 1, false, "Musepack SV8, "},
        // ffmpeg's Speex encoder ends the stream its look-ahead (143 samples) early.
        {"voice.spx", recipe(AudioKind::speex, 16000, 1), audioSpeex, 0xA109, 0, 60, 20, false, "Ogg Speex, "},
        {"cd.tta", recipe(AudioKind::tta), audioTrueAudio, 0x77A1, 16, 0, 1, true, "TrueAudio 16 bit, "},
    };
    return cases;
}

TEST(Formats, TechnicalValuesMatchWhatTheEncoderWasTold) {
    for (const KindCase& c : kindCases()) {
        SCOPED_TRACE(c.name);
        const std::string& path = Made::file(c.name, c.audio);
        TagLibReader r;
        ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(path)));
        r.LoadFile(utf8ToUtf16(path));
        EXPECT_EQ(r.GetAudioType(), c.audioType);
        EXPECT_EQ(r.GetFormatTag(), c.formatTag);
        // Opus always decodes at 48 kHz, whatever rate it was given.
        EXPECT_EQ(r.GetFrequency(), c.audioType == audioOpus ? 48000 : c.audio.sampleRate);
        EXPECT_EQ(r.GetChannels(), c.audio.channels);
        EXPECT_EQ(r.GetBitsPerSample(), c.bitsPerSample);
        EXPECT_EQ(r.GetSize(), static_cast<int32_t>(std::filesystem::file_size(path)));
        EXPECT_GT(r.GetBitrate(), 0);
        const int signalMs = static_cast<int>(c.audio.seconds * 1000);
        EXPECT_GE(r.GetDuration(), signalMs - c.maxShortMs);
        EXPECT_LE(r.GetDuration(), signalMs + c.maxExtraMs);
        const int64_t signalFrames = static_cast<int64_t>(c.audio.seconds * c.audio.sampleRate);
        if (c.exactSamples) {
            EXPECT_EQ(r.GetSamples(), signalFrames);
        } else {
            EXPECT_NEAR(r.GetSamples(), int64_t{r.GetDuration()} * r.GetFrequency() / 1000,
                        r.GetFrequency() / 1000 + 1);
        }
        EXPECT_EQ(utf8(r.GetFormatString()).rfind(c.formatStart, 0), 0u) << utf8(r.GetFormatString());
        EXPECT_EQ(r.GetGenreNumber(), 255);
        EXPECT_EQ(utf8(r.GetTitle()), "");
    }
}

TEST(Formats, LossyRatesAreNearWhatTheEncoderWasSet) {
    // A short stream's average carries its headers; the rate set is still recognisable.
    for (const char* name : {"lossy.m4a", "voice.opus"}) {
        SCOPED_TRACE(name);
        for (const KindCase& c : kindCases()) {
            if (std::string(c.name) != name) continue;
            TagLibReader r;
            r.LoadFile(utf8ToUtf16(Made::file(c.name, c.audio)));
            EXPECT_GE(r.GetBitrate(), c.audio.bitrate * 2 / 3);
            EXPECT_LE(r.GetBitrate(), c.audio.bitrate * 2);
        }
    }
}

AudioTags allTags() { return fullTags("T\u00eftle \u266b \U0001F3B5"); }

AudioRecipe tagged(AudioKind kind, AudioTags tags, int rate = 44100) {
    AudioRecipe s = recipe(kind, rate);
    s.tags = std::move(tags);
    return s;
}

TEST(Formats, TagsAreReadFromWhereTaggersWriteThem) {
    AudioTags noLinks = allTags();  // the MP4 muxer has no atom for these, and drops its encoder atom
    noLinks.url = noLinks.originalArtist = noLinks.encodedBy = "";
    AudioTags noUrl = allTags();  // the AIFF muxer writes ID3v2 text frames only
    noUrl.url = noUrl.comment = "";
    const struct {
        const char* name;
        AudioRecipe audio;
    } cases[] = {
        {"tagged.flac", tagged(AudioKind::flac, allTags())},
        {"tagged.oga", tagged(AudioKind::oggflac, allTags())},
        {"tagged.opus", tagged(AudioKind::opus, allTags())},
        {"tagged.m4a", tagged(AudioKind::aac, noLinks)},
        {"tagged-alac.m4a", tagged(AudioKind::alac, noLinks)},
        {"tagged.aiff", tagged(AudioKind::aiff, noUrl)},
        {"tagged.aifc", tagged(AudioKind::aifc, noUrl)},
        {"tagged.wv", tagged(AudioKind::wavpack, allTags())},
        {"tagged.mpc", tagged(AudioKind::musepack, allTags())},
        {"tagged.spx", tagged(AudioKind::speex, allTags(), 16000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagLibReader r;
        r.LoadFile(utf8ToUtf16(Made::file(c.name, c.audio)));
        ASSERT_NE(r.GetAudioType(), 0);
        expectTags(r, c.audio.tags);
        EXPECT_EQ(r.GetGenreNumber(), 8);
    }
}

// The two MP4 texts no muxer writes, added as taggers add them: free-form
// iTunes atoms.
TEST(Formats, Mp4UrlAndOriginalArtistComeFromFreeFormAtoms) {
    testing_support::TempDir dir;
    const std::string path = dir.file("tagger.m4a");
    std::filesystem::copy_file(Made::file("lossy.m4a", recipe(AudioKind::aac)), path);
    {
        TagLib::MP4::File file(path.c_str());
        ASSERT_TRUE(file.isValid());
        file.tag()->setItem("----:com.apple.iTunes:URL", TagLib::StringList("http://u.example/"));
        file.tag()->setItem("----:com.apple.iTunes:ORIGINALARTIST", TagLib::StringList("First Singer"));
        file.tag()->setItem("\251too", TagLib::StringList("an encoder"));
        ASSERT_TRUE(file.save());
    }
    TagLibReader r;
    r.LoadFile(utf8ToUtf16(path));
    ASSERT_EQ(r.GetAudioType(), audioMp4Aac);
    EXPECT_EQ(utf8(r.GetURL()), "http://u.example/");
    EXPECT_EQ(utf8(r.GetOriginalArtist()), "First Singer");
    EXPECT_EQ(utf8(r.GetEncodedBy()), "an encoder");
}

}  // namespace

namespace {

TEST(Formats, WavCopyrightAndEncodedByComeFromRiffInfo) {
    AudioTags t;
    t.title = "x";
    t.copyright = "(c) Someone";
    t.encodedBy = "Encoder Person";
    TagLibReader r;
    r.LoadFile(utf8ToUtf16(Made::file("info.wav", tagged(AudioKind::wav, t))));
    ASSERT_EQ(r.GetAudioType(), audioWav);
    EXPECT_EQ(utf8(r.GetCopyright()), t.copyright);
    EXPECT_EQ(utf8(r.GetEncodedBy()), t.encodedBy);
}

// Every cut and every damaged copy of a file of each new kind is either
// refused or read as audio with a rate, channels and frames; fakes (the
// kind's signature and then garbage) are refused as damaged.
TEST(Formats, CutDamagedAndFakeFilesAreRefusedOrReadWhole) {
    testing_support::TempDir dir;
    uint32_t state = 2026;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    std::string garbage;
    for (int i = 0; i < 600; i++) garbage.push_back(static_cast<char>(next()));
    const std::string victim = dir.file("victim");
    for (const KindCase& c : kindCases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = readBytes(Made::file(c.name, c.audio));
        std::vector<std::string> variants;
        for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 40) variants.push_back(bytes.substr(0, cut));
        for (int copy = 0; copy < 20; copy++) {
            std::string damaged = bytes;
            for (int flips = 0; flips < 8; flips++) damaged[next() % damaged.size()] ^= static_cast<char>(1 + next() % 255);
            variants.push_back(damaged);
        }
        for (size_t i = 0; i < variants.size(); i++) {
            SCOPED_TRACE("variant " + std::to_string(i));
            writeBytes(victim, variants[i]);
            MediaRefusal why = MediaRefusal::unreadable;
            std::optional<MediaFileInfo> info = readMediaFile(victim, &why);
            if (!info) {
                EXPECT_NE(why, MediaRefusal::unreadable);
                continue;
            }
            EXPECT_GE(info->audioType, 1);
            EXPECT_LE(info->audioType, audioTrueAudio);
            EXPECT_GT(info->frequency, 0);
            EXPECT_GT(info->channels, 0);
            EXPECT_GT(info->samples, 0);
            EXPECT_GE(info->bitrate, 0);
            EXPECT_GE(info->formatTag, 0);
            EXPECT_LE(info->formatTag, 0xFFFF);
        }
        // The kind's signature (the file's first four bytes) and then garbage.
        writeBytes(victim, bytes.substr(0, 4) + garbage);
        MediaRefusal why = MediaRefusal::unreadable;
        EXPECT_FALSE(readMediaFile(victim, &why)) << c.name;
    }
    writeBytes(victim, "just some text, named like audio\n");
    MediaRefusal why = MediaRefusal::unreadable;
    EXPECT_FALSE(readMediaFile(victim, &why));
    EXPECT_EQ(why, MediaRefusal::notAudio);
    writeBytes(victim, std::string("fLaC") + garbage);
    EXPECT_FALSE(readMediaFile(victim, &why));
    EXPECT_EQ(why, MediaRefusal::damaged);
    EXPECT_FALSE(readMediaFile(dir.file("missing.flac"), &why));
    EXPECT_EQ(why, MediaRefusal::unreadable);
}

std::string patched(std::string bytes, size_t at, const std::string& with) {
    bytes.replace(at, with.size(), with);
    return bytes;
}

std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Numbers are taken in the width and signedness they are stored in.
TEST(Formats, NumbersKeepTheirStoredWidthAndSign) {
    testing_support::TempDir dir;
    // A WAVE format tag of 0xFFF0 in the fmt chunk (offset 20 of a plain sox
    // WAV), with the fact chunk that a stream other than PCM has.
    const std::string wav = readBytes(Made::file("plain.wav", recipe(AudioKind::wav)));
    ASSERT_EQ(wav.substr(12, 4), "fmt ");
    ASSERT_EQ(wav.substr(36, 4), "data");
    std::string fff0 = patched(wav, 20, "\xF0\xFF");
    fff0.insert(36, "fact" + le32(4) + le32(8820));
    fff0.replace(4, 4, le32(static_cast<uint32_t>(fff0.size() - 8)));
    writeBytes(dir.file("fff0.wav"), fff0);
    std::optional<MediaFileInfo> info = readMediaFile(dir.file("fff0.wav"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->formatTag, 0xFFF0);
    EXPECT_EQ(utf8(info->formatString).rfind("WAVE format 0xFFF0 16 bit, ", 0), 0u) << utf8(info->formatString);

    // A Vorbis identification header whose nominal bit rate is 0x7FFFFFFF (the
    // field at offset 20 of the packet, which starts after the 28-byte page header).
    AudioRecipe ogg = recipe(AudioKind::ogg);
    ogg.bitrate = 96;
    const std::string vorbis = readBytes(Made::file("plain.ogg", ogg));
    ASSERT_EQ(vorbis.substr(29, 6), "vorbis");
    writeBytes(dir.file("huge-rate.ogg"), patched(vorbis, 48, le32(0x7FFFFFFF)));
    info = readMediaFile(dir.file("huge-rate.ogg"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bitrate, 2147484);
    // A nominal rate of -1 (unset) leaves the measured average.
    writeBytes(dir.file("unset-rate.ogg"), patched(vorbis, 48, le32(0xFFFFFFFF)));
    info = readMediaFile(dir.file("unset-rate.ogg"));
    ASSERT_TRUE(info);
    EXPECT_GT(info->bitrate, 0);
    EXPECT_LT(info->bitrate, 1000);
}

TEST(Formats, ShortOggVorbisIsAudio) {
    // Mono, 44.1 kHz, one second, oggenc -q 1, a title and nothing else.
    AudioRecipe s = recipe(AudioKind::ogg, 44100, 1);
    s.seconds = 1;
    s.quality = 1;
    s.tags.title = "Short";
    const std::string& path = Made::file("short.ogg", s);
    TagLibReader r;
    ASSERT_TRUE(r.IsSupportedFile(utf8ToUtf16(path)));
    r.LoadFile(utf8ToUtf16(path));
    EXPECT_EQ(r.GetAudioType(), audioOgg);
    EXPECT_EQ(r.GetSamples(), 44100);
    EXPECT_EQ(utf8(r.GetTitle()), "Short");

    // Granule positions that give no count (the first page's past the last
    // one's): the frames come from the duration.
    testing_support::TempDir dir;
    const std::string bytes = readBytes(path);
    std::string later = bytes;
    later.replace(6, 8, std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8));  // granule 2^24 on page 0
    writeBytes(dir.file("granules.ogg"), later);
    std::optional<MediaFileInfo> info = readMediaFile(dir.file("granules.ogg"));
    ASSERT_TRUE(info);
    EXPECT_NEAR(info->samples, 44100, 50);
}

// /proc/self/status figures in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

std::string id3v23Tag(const std::string& frames) {
    const uint32_t n = static_cast<uint32_t>(frames.size());
    std::string size = {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
                        static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    return std::string("ID3\x03\x00\x00", 6) + size + frames;
}

std::string id3v23TextFrame(const char* id, const std::string& latin1) {
    const uint32_t n = static_cast<uint32_t>(latin1.size() + 1);
    std::string size = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
    return std::string(id) + size + std::string("\x00\x00\x00", 3) + latin1;
}

TEST(Formats, HugeTagsCostLittle) {
    testing_support::TempDir dir;
    const std::string mp3 = readBytes(Made::file("bare.mp3", recipe(AudioKind::mp3)));
    // A 32 MB title: skipped undecoded; the file is still read, with its other frames.
    const size_t huge = 32u << 20;
    writeBytes(dir.file("huge.mp3"), id3v23Tag(id3v23TextFrame("TIT2", std::string(huge, 'a')) +
                                               id3v23TextFrame("TPE1", "Artist")) +
                                         mp3);
    // Peak memory of the read alone: reset the high-water mark first.
    const bool canReset = std::ofstream("/proc/self/clear_refs") << "5" ? true : false;
    const long before = statusKiB("VmRSS:");
    std::optional<MediaFileInfo> info = readMediaFile(dir.file("huge.mp3"));
    const long peak = statusKiB("VmHWM:");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audioType, audioMp3);
    EXPECT_EQ(utf8(info->title), "");
    EXPECT_EQ(utf8(info->artist), "Artist");
    if (canReset && before > 0 && peak > 0) {
        const long costMiB = (peak - before) / 1024;
        std::printf("peak memory of reading a 32 MiB ID3v2 title: %ld MiB\n", costMiB);
        EXPECT_LT(costMiB, 2 * static_cast<long>(huge >> 20)) << "TagLib decodes a frame at 4 bytes per character";
    }

    // A 200 KB title within the frame limit: cut to the text limit at a character boundary.
    std::string notes;
    while (notes.size() < 200000) notes += "\xe9";  // Latin-1 e acute: two bytes in UTF-8
    writeBytes(dir.file("long.mp3"), id3v23Tag(id3v23TextFrame("TIT2", "x" + notes)) + mp3);
    info = readMediaFile(dir.file("long.mp3"));
    ASSERT_TRUE(info);
    const std::string title = utf8(info->title);
    EXPECT_EQ(title.size(), maxTextBytes - 1);  // "x" and then whole two-byte characters
    EXPECT_TRUE(isValidUtf8(title));
}

}  // namespace
