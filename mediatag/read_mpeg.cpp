// MPEG audio (layers 1 to 3).
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/xingheader.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

// Prefers the frame count of a Xing header, which gives an exact number of samples and allows a
// corrected bit rate; otherwise the samples are derived from the duration. The bit rate set by
// takeAudioProperties stands unless the correction below succeeds.
bool readMpeg(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::MPEG::File file(stream, boundedFrameFactory());
    if (!file.isValid()) return false;
    const TagLib::MPEG::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    const int layer = properties->layer();
    if (layer < 1 || layer > 3) return false;
    const TagLib::MPEG::Header::Version version = properties->version();

    // Layers 1 and 2 share one audio type and one format tag; the layer number in the description
    // tells them apart.
    info.audioType = layer == 3 ? audioMp3 : audioMp2;
    info.formatTag = layer == 3 ? formatTagMpegLayer3 : formatTagMpeg;
    info.bitsPerSample = 0;
    // Layer 1 has 384 samples per frame, layer 2 has 1152, and layer 3 has 1152 in MPEG-1 but 576
    // in the later versions.
    int samplesPerFrame = layer == 1 ? 384 : (layer == 3 && version != TagLib::MPEG::Header::Version1) ? 576 : 1152;
    const TagLib::MPEG::XingHeader* xing = properties->xingHeader();
    if (xing != nullptr && xing->isValid() && xing->totalFrames() > 0) {
        // Despite its name, frames holds samples: 1000 frames of MPEG-1 layer 3 give 1,152,000.
        // The product is formed in 64 bits and clamped afterwards, so a huge count cannot
        // overflow.
        const long long frames = static_cast<long long>(xing->totalFrames()) * samplesPerFrame;
        info.samples = clampToInt32(frames);
        // The Xing byte count includes the Xing frame itself, which is not among
        // the counted frames; TagLib's average keeps it and so overstates the
        // bit rate of a short file. Without it a CBR stream gives its nominal rate.
        const TagLib::MPEG::Header xingFrame(&file, file.firstFrameOffset(), false);
        const long long audioBytes = static_cast<long long>(xing->totalSize()) - xingFrame.frameLength();
        // A header without a byte count gives a result of zero or less here, and the earlier bit
        // rate is then kept.
        if (xingFrame.isValid() && audioBytes > 0) {
            // Bits times sample rate over samples, divided by 1000 for kbit/s; adding frames *
            // 500, half the divisor, rounds to the nearest. With 417,959 bytes, 44,100 Hz and
            // 1,152,000 samples the quotient is just under 128 and comes out as 128. The divisor
            // is above zero because totalFrames was checked.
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
    // The mode is passed to describe as a text because a channel count of 2 could not tell stereo,
    // joint stereo and dual channel apart.
    switch (properties->channelMode()) {
    case TagLib::MPEG::Header::Stereo: channels = "stereo"; break;
    case TagLib::MPEG::Header::JointStereo: channels = "joint stereo"; break;
    case TagLib::MPEG::Header::DualChannel: channels = "dual channel"; break;
    case TagLib::MPEG::Header::SingleChannel: channels = "mono"; break;
    }
    info.formatString = describe(codec, info, channels);
    // Each of the three tag kinds is looked up separately, as an MPEG file can carry several at
    // once; absent ones are passed on as null.
    takeTags({fieldsOfId3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr),
              fieldsOfApe(file.hasAPETag() ? file.APETag() : nullptr),
              fieldsOfId3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr)},
             info);
    return true;
}
