// ASF (Windows Media Audio).
#include <taglib/asffile.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

// Returning false makes readMediaFile report the file as damaged, because the content probe has
// already recognised it. The properties are read after takeAudioProperties has accepted them.
bool readAsf(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::ASF::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::ASF::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioWma;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    // TagLib's ASF properties offer no sample count, so it is derived from info, which must be
    // filled by then. A result of 0 makes readMediaFile refuse the file.
    info.samples = clampToInt32(samplesFromDuration(info));
    std::string codec;
    // An unlisted codec is still read, under a general name. The tag below counts up from WMA1:
    // WMA9Pro is 3 in the enumeration, so it gets formatTagWma1 + 2, or 0x162.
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
    info.formatString = describe(codec, info);
    takeTags({fieldsOfAsf(file.tag())}, info);
    return true;
}
