// MP4 / M4A audio: AAC and ALAC.
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

bool readMp4(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::MP4::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::MP4::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    if (properties->isEncrypted()) return false;
    switch (properties->codec()) {
    case TagLib::MP4::Properties::AAC:
        info.audioType = audioMp4Aac;
        info.formatTag = formatTagAac;
        info.bitsPerSample = 0;  // the sample size field of an AAC entry says nothing of the stream
        info.formatString = describe("MP4 AAC", info);
        break;
    case TagLib::MP4::Properties::ALAC:
        info.audioType = audioMp4Alac;
        info.formatTag = formatTagAlac;
        info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
        info.formatString = describe(withBits("MP4 ALAC", info.bitsPerSample), info);
        break;
    default: return false;  // video, or a codec the component does not name
    }
    info.samples = clampToInt32(samplesFromDuration(info));
    takeTags({fieldsOfMp4(file.tag())}, info);
    return true;
}
