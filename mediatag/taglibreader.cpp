#include "mediatag/taglibreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/oggpageheader.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xingheader.h>

#include "mediatag/genretable.h"
#include "platform/text.h"

namespace {

enum : int16_t { audioWav = 1, audioMp3 = 2, audioMp2 = 3, audioOgg = 4, audioWma = 5 };

// WAVE format tags of the codecs that are not stored in a WAVE header of their own.
constexpr int32_t formatTagMpeg = 0x50;        // MPEG layer 1/2
constexpr int32_t formatTagMpegLayer3 = 0x55;
constexpr int32_t formatTagVorbis = 0x674F;    // Ogg Vorbis, mode 1
constexpr int32_t formatTagWma1 = 0x160;

int32_t clampToInt32(long long value) {
    return static_cast<int32_t>(std::clamp<long long>(value, 0, INT32_MAX));
}

std::u16string toUtf16(const TagLib::String& text) { return utf8ToUtf16(text.to8Bit(true)); }

std::string channelWords(int channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + " channels";
}

// "<codec>, <kbit/s> kbit/s, <Hz> Hz, <channels>"
std::u16string describe(const std::string& codec, const MediaFileInfo& info, const std::string& channels) {
    return utf8ToUtf16(codec + ", " + std::to_string(info.bitrate) + " kbit/s, " + std::to_string(info.frequency) +
                       " Hz, " + channels);
}

// Takes the values every format reports alike. False when the properties do
// not describe any audio at all.
bool takeAudioProperties(const TagLib::AudioProperties* properties, MediaFileInfo& info) {
    if (properties == nullptr || properties->sampleRate() <= 0 || properties->channels() <= 0) return false;
    info.frequency = properties->sampleRate();
    info.channels = properties->channels();
    info.bitrate = std::max(properties->bitrate(), 0);
    info.duration = std::max(properties->lengthInMilliseconds(), 0);
    return true;
}

// Duration times rate, for formats whose frame count TagLib does not expose.
long long samplesFromDuration(const MediaFileInfo& info) {
    return (static_cast<long long>(info.duration) * info.frequency + 500) / 1000;
}

// The title, artist, ... of the first tag in the list that has each one.
void takeBasicTags(std::initializer_list<const TagLib::Tag*> tags, MediaFileInfo& info) {
    auto firstText = [&](TagLib::String (TagLib::Tag::*get)() const) {
        for (const TagLib::Tag* tag : tags) {
            if (tag == nullptr) continue;
            TagLib::String text = (tag->*get)();
            if (!text.isEmpty()) return toUtf16(text);
        }
        return std::u16string();
    };
    auto firstNumber = [&](unsigned int (TagLib::Tag::*get)() const) {
        for (const TagLib::Tag* tag : tags) {
            if (tag == nullptr) continue;
            unsigned int value = (tag->*get)();
            if (value != 0) return value;
        }
        return 0u;
    };
    info.title = firstText(&TagLib::Tag::title);
    info.artist = firstText(&TagLib::Tag::artist);
    info.album = firstText(&TagLib::Tag::album);
    info.comments = firstText(&TagLib::Tag::comment);
    info.year = clampToInt32(firstNumber(&TagLib::Tag::year));
    info.trackNumber = static_cast<int16_t>(std::min<unsigned int>(firstNumber(&TagLib::Tag::track), INT16_MAX));
}

std::u16string firstProperty(const TagLib::PropertyMap& properties, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = properties.find(key);
        if (it == properties.end()) continue;
        for (const TagLib::String& value : it->second) {
            if (!value.isEmpty()) return toUtf16(value);
        }
    }
    return {};
}

// The texts beyond the basic tag, from TagLib's unified property names (which
// cover ID3v2 frames, RIFF INFO and Vorbis comments).
void takeExtraProperties(const TagLib::PropertyMap& properties, MediaFileInfo& info) {
    info.copyright = firstProperty(properties, {"COPYRIGHT"});
    info.url = firstProperty(properties, {"URL", "ARTISTWEBPAGE", "FILEWEBPAGE"});
    info.encodedBy = firstProperty(properties, {"ENCODEDBY", "ENCODED-BY"});
    info.composer = firstProperty(properties, {"COMPOSER"});
    info.originalArtist = firstProperty(properties, {"ORIGINALARTIST"});
}

bool isDecimal(const TagLib::String& text) {
    if (text.isEmpty() || text.size() > 5) return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

int16_t genreOfText(const TagLib::String& text) { return genreNumberOf(text.to8Bit(true)); }

// ID3v2 TCON: each field is a genre text or a numeric reference to the ID3v1
// list. Empty when the tag names no genre; otherwise the first field that is
// in the table decides, and genreNone when none is.
std::optional<int16_t> genreOfId3v2(const TagLib::ID3v2::Tag* tag) {
    if (tag == nullptr) return std::nullopt;
    bool named = false;
    for (const TagLib::ID3v2::Frame* frame : tag->frameList("TCON")) {
        auto text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        if (text == nullptr) continue;
        for (const TagLib::String& field : text->fieldList()) {
            if (field.isEmpty()) continue;
            named = true;
            if (isDecimal(field)) {
                int number = field.toInt();
                if (number < genreCount) return static_cast<int16_t>(number);
            } else if (int16_t number = genreOfText(field); number != genreNone) {
                return number;
            }
        }
    }
    if (named) return genreNone;
    return std::nullopt;
}

std::optional<int16_t> genreOfTag(const TagLib::Tag* tag) {
    if (tag == nullptr || tag->genre().isEmpty()) return std::nullopt;
    return genreOfText(tag->genre());
}

int16_t genreOfTexts(const TagLib::PropertyMap& properties) {
    auto it = properties.find("GENRE");
    if (it == properties.end()) return genreNone;
    for (const TagLib::String& value : it->second) {
        if (int16_t number = genreOfText(value); number != genreNone) return number;
    }
    return genreNone;
}

bool readWav(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::RIFF::WAV::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::RIFF::WAV::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioWav;
    info.samples = clampToInt32(properties->sampleFrames());
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    info.formatTag = properties->format();

    std::string codec;
    switch (info.formatTag) {
    case 0x0001: codec = "PCM"; break;
    case 0x0002: codec = "MS ADPCM"; break;
    case 0x0003: codec = "IEEE float"; break;
    case 0x0006: codec = "A-law"; break;
    case 0x0007: codec = "mu-law"; break;
    case 0x0011: codec = "IMA ADPCM"; break;
    case 0x0050: codec = "MPEG"; break;
    case 0x0055: codec = "MPEG Layer 3"; break;
    case 0xFFFE: codec = "Extensible"; break;
    default: {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(info.formatTag) & 0xFFFFu);
        codec = std::string("WAVE format ") + hex;
    }
    }
    if (info.bitsPerSample > 0) codec += " " + std::to_string(info.bitsPerSample) + " bit";
    info.formatString = describe(codec, info, channelWords(info.channels));

    const TagLib::ID3v2::Tag* id3v2 = file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr;
    const TagLib::RIFF::Info::Tag* riffInfo = file.hasInfoTag() ? file.InfoTag() : nullptr;
    takeBasicTags({id3v2, riffInfo}, info);
    takeExtraProperties(file.properties(), info);
    // The first tag that names a genre decides it, as for every other field.
    info.genreNumber = genreOfId3v2(id3v2).value_or(genreOfTag(riffInfo).value_or(genreNone));
    return true;
}

bool readMpeg(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::MPEG::File file(stream, TagLib::ID3v2::FrameFactory::instance());
    if (!file.isValid()) return false;
    const TagLib::MPEG::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    const int layer = properties->layer();
    if (layer < 1 || layer > 3) return false;
    const TagLib::MPEG::Header::Version version = properties->version();

    info.audioType = layer == 3 ? audioMp3 : audioMp2;
    info.formatTag = layer == 3 ? formatTagMpegLayer3 : formatTagMpeg;
    info.bitsPerSample = 0;
    int samplesPerFrame = layer == 1 ? 384 : (layer == 3 && version != TagLib::MPEG::Header::Version1) ? 576 : 1152;
    const TagLib::MPEG::XingHeader* xing = properties->xingHeader();
    if (xing != nullptr && xing->isValid() && xing->totalFrames() > 0) {
        const long long frames = static_cast<long long>(xing->totalFrames()) * samplesPerFrame;
        info.samples = clampToInt32(frames);
        // The Xing byte count includes the Xing frame itself, which is not among
        // the counted frames; TagLib's average keeps it and so overstates the
        // bit rate of a short file. Without it a CBR stream gives its nominal rate.
        const TagLib::MPEG::Header xingFrame(&file, file.firstFrameOffset(), false);
        const long long audioBytes = static_cast<long long>(xing->totalSize()) - xingFrame.frameLength();
        if (xingFrame.isValid() && audioBytes > 0) {
            info.bitrate = clampToInt32((audioBytes * 8 * properties->sampleRate() + frames * 500) / (frames * 1000));
        }
    } else {
        info.samples = clampToInt32(samplesFromDuration(info));
    }

    std::string codec = version == TagLib::MPEG::Header::Version1   ? "MPEG-1"
                        : version == TagLib::MPEG::Header::Version2 ? "MPEG-2"
                                                                    : "MPEG-2.5";
    codec += " Layer " + std::to_string(layer);
    std::string channels;
    switch (properties->channelMode()) {
    case TagLib::MPEG::Header::Stereo: channels = "stereo"; break;
    case TagLib::MPEG::Header::JointStereo: channels = "joint stereo"; break;
    case TagLib::MPEG::Header::DualChannel: channels = "dual channel"; break;
    case TagLib::MPEG::Header::SingleChannel: channels = "mono"; break;
    }
    info.formatString = describe(codec, info, channels);

    // The union tag takes each field from ID3v2, then APE, then ID3v1.
    takeBasicTags({file.tag()}, info);
    takeExtraProperties(file.properties(), info);
    // The first tag that names a genre decides it, as for every other field;
    // ID3v1 stores 255 for "none", and numbers past the table are unknown too.
    std::optional<int16_t> genre = genreOfId3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr);
    if (!genre) genre = genreOfTag(file.hasAPETag() ? file.APETag() : nullptr);
    if (!genre && file.hasID3v1Tag()) {
        unsigned int number = file.ID3v1Tag()->genreNumber();
        genre = number < genreCount ? static_cast<int16_t>(number) : genreNone;
    }
    info.genreNumber = genre.value_or(genreNone);
    return true;
}

bool readVorbis(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::Ogg::Vorbis::File file(stream);
    if (!file.isValid()) return false;
    const auto* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    // The nominal rate is the one the encoder was set to; the measured average
    // of a short or quiet stream says more about its headers than its audio.
    if (properties->bitrateNominal() > 0) info.bitrate = (properties->bitrateNominal() + 500) / 1000;
    info.audioType = audioOgg;
    info.formatTag = formatTagVorbis;
    info.bitsPerSample = 0;
    // The granule position of the last page counts the sample frames decoded up to its end.
    const TagLib::Ogg::PageHeader* first = file.firstPageHeader();
    const TagLib::Ogg::PageHeader* last = file.lastPageHeader();
    long long samples = 0;
    if (first != nullptr && last != nullptr && first->absoluteGranularPosition() >= 0) {
        samples = last->absoluteGranularPosition() - first->absoluteGranularPosition();
    }
    info.samples = clampToInt32(samples);
    info.formatString = describe("Ogg Vorbis", info, channelWords(info.channels));

    takeBasicTags({file.tag()}, info);
    TagLib::PropertyMap comments = file.properties();
    takeExtraProperties(comments, info);
    info.genreNumber = genreOfTexts(comments);
    return true;
}

std::u16string firstAttribute(const TagLib::ASF::Tag* tag, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!tag->contains(name)) continue;
        for (const TagLib::ASF::Attribute& value : tag->attribute(name)) {
            TagLib::String text = value.toString();
            if (!text.isEmpty()) return toUtf16(text);
        }
    }
    return {};
}

bool readAsf(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::ASF::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::ASF::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioWma;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    info.samples = clampToInt32(samplesFromDuration(info));
    std::string codec;
    switch (properties->codec()) {
    case TagLib::ASF::Properties::WMA1: codec = "WMA 1"; break;
    case TagLib::ASF::Properties::WMA2: codec = "WMA 2"; break;
    case TagLib::ASF::Properties::WMA9Pro: codec = "WMA 9 Pro"; break;
    case TagLib::ASF::Properties::WMA9Lossless: codec = "WMA 9 Lossless"; break;
    default: codec = "ASF audio"; break;
    }
    // The codec enumeration follows the WAVE format tags 0x160 to 0x163.
    info.formatTag = properties->codec() == TagLib::ASF::Properties::Unknown
                         ? 0
                         : formatTagWma1 + (static_cast<int32_t>(properties->codec()) - 1);
    info.formatString = describe(codec, info, channelWords(info.channels));

    const TagLib::ASF::Tag* tag = file.tag();
    takeBasicTags({tag}, info);
    if (info.comments.empty()) info.comments = firstAttribute(tag, {"Description", "WM/Comments"});
    info.copyright = toUtf16(tag->copyright());
    if (info.copyright.empty()) info.copyright = firstAttribute(tag, {"Copyright"});
    info.url = firstAttribute(tag, {"WM/AuthorURL", "WM/UserWebURL", "WM/PromotionURL"});
    info.encodedBy = firstAttribute(tag, {"WM/EncodedBy"});
    info.composer = firstAttribute(tag, {"WM/Composer"});
    info.originalArtist = firstAttribute(tag, {"WM/OriginalArtist"});
    info.genreNumber = genreOfTexts(file.properties());
    return true;
}

std::optional<MediaFileInfo> readOpenFile(int fd, const struct stat& status) {
    // The stream owns the descriptor from here on when it could take it.
    TagLib::FileStream stream(fd, true);
    if (!stream.isOpen()) {
        ::close(fd);
        return std::nullopt;
    }
    MediaFileInfo info;
    info.size = clampToInt32(status.st_size);
    bool ok = false;
    // MPEG comes last: its frame-sync search is the least strict of the four.
    if (TagLib::RIFF::WAV::File::isSupported(&stream)) {
        ok = readWav(&stream, info);
    } else if (TagLib::Ogg::Vorbis::File::isSupported(&stream)) {
        ok = readVorbis(&stream, info);
    } else if (TagLib::ASF::File::isSupported(&stream)) {
        ok = readAsf(&stream, info);
    } else if (TagLib::MPEG::File::isSupported(&stream)) {
        ok = readMpeg(&stream, info);
    }
    if (!ok || info.samples <= 0) return std::nullopt;
    return info;
}

bool sameFile(const struct stat& a, dev_t device, ino_t inode, off_t size, const timespec& modified,
              const timespec& changed) {
    return a.st_dev == device && a.st_ino == inode && a.st_size == size && a.st_mtim.tv_sec == modified.tv_sec &&
           a.st_mtim.tv_nsec == modified.tv_nsec && a.st_ctim.tv_sec == changed.tv_sec &&
           a.st_ctim.tv_nsec == changed.tv_nsec;
}

// Opens path for reading without blocking (a FIFO would otherwise wait for a
// writer) and checks that it is a non-empty regular file. -1 when it is not.
int openRegularFile(const std::string& path, struct stat& status) {
    if (path.empty() || path.find('\0') != std::string::npos) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<MediaFileInfo> readMediaFile(const std::string& path) {
    try {
        struct stat status {};
        int fd = openRegularFile(path, status);
        if (fd < 0) return std::nullopt;
        return readOpenFile(fd, status);
    } catch (...) {
        // Out of memory inside TagLib on a hostile file: the file is simply not read.
        return std::nullopt;
    }
}

bool TagLibReader::IsSupportedFile(const std::u16string& fileName) {
    probe_.reset();
    try {
        Probe probe;
        probe.path = utf16ToUtf8(fileName);
        struct stat status {};
        int fd = openRegularFile(probe.path, status);
        if (fd < 0) return false;
        probe.device = status.st_dev;
        probe.inode = status.st_ino;
        probe.size = status.st_size;
        probe.modified = status.st_mtim;
        probe.changed = status.st_ctim;
        probe.info = readOpenFile(fd, status);
        bool supported = probe.info.has_value();
        probe_ = std::move(probe);
        return supported;
    } catch (...) {
        probe_.reset();
        return false;
    }
}

void TagLibReader::LoadFile(const std::u16string& fileName) {
    info_ = MediaFileInfo();
    try {
        std::string path = utf16ToUtf8(fileName);
        std::optional<Probe> probe = std::move(probe_);
        probe_.reset();
        struct stat status {};
        if (probe && probe->path == path && ::stat(path.c_str(), &status) == 0 &&
            sameFile(status, probe->device, probe->inode, probe->size, probe->modified, probe->changed)) {
            if (probe->info) info_ = std::move(*probe->info);
            return;
        }
        if (std::optional<MediaFileInfo> info = readMediaFile(path)) info_ = std::move(*info);
    } catch (...) {
        info_ = MediaFileInfo();
    }
}

std::unique_ptr<IMediaTagReader> makeTagLibReader() { return std::make_unique<TagLibReader>(); }
