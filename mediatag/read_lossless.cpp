// WavPack, Musepack and TrueAudio: streams of their own with APE or ID3 tags.
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpcfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavpackfile.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

// Follows the pattern shared by the three readers here: validity, general properties, then the
// fields particular to the format, the description and the tags. A false return comes before any
// tag is taken.
bool readWavPack(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::WavPack::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::WavPack::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioWavPack;
    info.formatTag = formatTagWavPack;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    // The stream's own sample count is used, not one worked out from the duration, so it is not
    // subject to the duration's rounding. Zero leads readMediaFile to refuse the file.
    info.samples = clampToInt32(properties->sampleFrames());
    // bitsPerSample has to be set by now, as it goes into the text. Lossy WavPack has the same
    // audio type and format tag as lossless, so the description is where the two differ.
    info.formatString =
        describe(withBits(properties->isLossless() ? "WavPack" : "WavPack lossy", info.bitsPerSample), info);
    takeTags({fieldsOfApe(file.hasAPETag() ? file.APETag() : nullptr),
              fieldsOfId3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr)},
             info);
    return true;
}

// Differs from the WavPack reader in its sample size and in naming the stream version; the tag
// sources are the same two.
bool readMusepack(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::MPC::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::MPC::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioMusepack;
    info.formatTag = formatTagMusepack;
    // TagLib's Musepack properties report no sample size, so 0 stands for none.
    info.bitsPerSample = 0;
    info.samples = clampToInt32(properties->sampleFrames());
    // The stream version becomes part of the name: version 7 starts the text with "Musepack SV7".
    info.formatString = describe("Musepack SV" + std::to_string(properties->mpcVersion()), info);
    takeTags({fieldsOfApe(file.hasAPETag() ? file.APETag() : nullptr),
              fieldsOfId3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr)},
             info);
    return true;
}

// Takes the bounded frame factory, unlike the two readers above, because this format's tags
// include ID3v2, whose frames are parsed during construction.
bool readTrueAudio(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::TrueAudio::File file(stream, boundedFrameFactory());
    if (!file.isValid()) return false;
    const TagLib::TrueAudio::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioTrueAudio;
    info.formatTag = formatTagTrueAudio;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    info.samples = clampToInt32(properties->sampleFrames());
    info.formatString = describe(withBits("TrueAudio", info.bitsPerSample), info);
    takeTags({fieldsOfId3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr),
              fieldsOfId3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr)},
             info);
    return true;
}
