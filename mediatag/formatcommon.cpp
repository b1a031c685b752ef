#include <algorithm>
#include <climits>

#include "mediatag/formatreaders.h"
#include "platform/text.h"

#include <taglib/id3v2frame.h>

namespace {

// Frame::Header is a protected name of Frame that the factory's hook takes;
// a class derived from Frame may name it.
struct FrameHeaderName : TagLib::ID3v2::Frame {
    using Type = TagLib::ID3v2::Frame::Header;
};
using FrameHeader = FrameHeaderName::Type;

class BoundedFrameFactory final : public TagLib::ID3v2::FrameFactory {
public:
    BoundedFrameFactory() = default;

protected:
    // Called with each frame's header before its frame is made; false makes it
    // an unknown frame, whose content TagLib neither copies nor decodes.
    bool updateFrame(FrameHeader* header) const override {
        if (!FrameFactory::updateFrame(header)) return false;
        return header->frameSize() <= maxId3v2FrameBytes;
    }
};

}  // namespace

TagLib::ID3v2::FrameFactory* boundedFrameFactory() {
    static BoundedFrameFactory factory;
    return &factory;
}

int32_t clampToInt32(long long value) { return static_cast<int32_t>(std::clamp<long long>(value, 0, INT32_MAX)); }

bool takeAudioProperties(const TagLib::AudioProperties* properties, MediaFileInfo& info) {
    if (properties == nullptr || properties->sampleRate() <= 0 || properties->channels() <= 0) return false;
    info.frequency = properties->sampleRate();
    info.channels = properties->channels();
    info.bitrate = std::max(properties->bitrate(), 0);
    info.duration = std::max(properties->lengthInMilliseconds(), 0);
    return true;
}

long long samplesFromDuration(const MediaFileInfo& info) {
    return (static_cast<long long>(info.duration) * info.frequency + 500) / 1000;
}

std::string channelWords(int channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + " channels";
}

std::u16string describe(const std::string& codec, const MediaFileInfo& info, const std::string& channels) {
    return utf8ToUtf16(codec + ", " + std::to_string(info.bitrate) + " kbit/s, " + std::to_string(info.frequency) +
                       " Hz, " + channels);
}

std::u16string describe(const std::string& codec, const MediaFileInfo& info) {
    return describe(codec, info, channelWords(info.channels));
}

std::string withBits(const std::string& codec, int bits) {
    return bits > 0 ? codec + " " + std::to_string(bits) + " bit" : codec;
}
