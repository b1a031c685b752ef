// Native FLAC streams.
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/xiphcomment.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

// The frame factory goes in at construction because TagLib parses the tags while the file object
// is built. When the sample count is 0, readMediaFile refuses the file as damaged, whatever is
// returned here.
bool readFlac(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::FLAC::File file(stream, boundedFrameFactory());
    if (!file.isValid()) return false;
    const TagLib::FLAC::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioFlac;
    info.formatTag = formatTagFlac;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    // STREAMINFO's count; 0 there means "unknown", and the duration is then unknown too.
    info.samples = clampToInt32(static_cast<long long>(properties->sampleFrames()));
    info.formatString = describe(withBits("FLAC", info.bitsPerSample), info);
    // TagLib may hand out a tag object for a tag the file does not contain, so the has... calls
    // decide, and null stands for an absent tag.
    takeTags({fieldsOfXiph(file.hasXiphComment() ? file.xiphComment() : nullptr),
              fieldsOfId3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr),
              fieldsOfId3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr)},
             info);
    return true;
}
