// RIFF WAVE and AIFF / AIFF-C.
#include <taglib/aifffile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/wavfile.h>

#include <cstdio>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

namespace {

std::string waveCodecName(int32_t formatTag) {
    switch (formatTag) {
    case 0x0001: return "PCM";
    case 0x0002: return "MS ADPCM";
    case 0x0003: return "IEEE float";
    case 0x0006: return "A-law";
    case 0x0007: return "mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0050: return "MPEG";
    case 0x0055: return "MPEG Layer 3";
    case 0xFFFE: return "Extensible";
    default: {
        char hex[16];
        // Four digits at least, zero-padded: 0x0161 gives "WAVE format 0x0161". Even eight digits
        // would fit in hex with the prefix and the terminating NUL.
        std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(formatTag));
        return std::string("WAVE format ") + hex;
    }
    }
}

// AIFF-C compression types and the WAVE format tag of each; 0 for the others.
int32_t aifcFormatTag(const TagLib::ByteVector& type) {
    // The types are compared as whole four-byte codes, so the space in "raw " counts. Byte order
    // is dropped: "sowt" is little-endian and "twos" big-endian, yet both are PCM here.
    if (type == "NONE" || type == "sowt" || type == "twos" || type == "raw ") return formatTagPcm;
    if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64") return formatTagFloat;
    if (type == "alaw" || type == "ALAW") return formatTagALaw;
    if (type == "ulaw" || type == "ULAW") return formatTagMuLaw;
    return 0;
}

}  // namespace

// The caller keeps ownership of stream, which must outlive file. properties is dereferenced only
// after takeAudioProperties has returned true, and that call has to come before
// samplesFromDuration, which works from info.
bool readWav(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::RIFF::WAV::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::RIFF::WAV::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioWav;
    // A compressed stream counts its frames in a fact chunk; without one, the
    // duration (from the byte rate) tells them.
    info.samples = clampToInt32(properties->sampleFrames());
    if (info.samples == 0) info.samples = clampToInt32(samplesFromDuration(info));
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    // The format tag is a 16-bit unsigned number that TagLib hands over sign-extended.
    info.formatTag = properties->format() & 0xFFFF;
    // The mask has to come before the name lookup: a tag handed over as -2 becomes 0xFFFE and is
    // named "Extensible", while unmasked it would miss that case and show as 0xFFFFFFFE.
    info.formatString = describe(withBits(waveCodecName(info.formatTag), info.bitsPerSample), info);
    // The order is the priority, field by field: an INFO title counts only where the ID3v2 chunk
    // has none. A missing chunk is passed as null and yields an empty TagFields.
    takeTags({fieldsOfId3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr),
              fieldsOfInfo(file.hasInfoTag() ? file.InfoTag() : nullptr)},
             info);
    return true;
}

bool readAiff(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::RIFF::AIFF::File file(stream);
    if (!file.isValid()) return false;
    const TagLib::RIFF::AIFF::Properties* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.samples = clampToInt32(properties->sampleFrames());
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    if (properties->isAiffC()) {
        info.audioType = audioAifc;
        info.formatTag = aifcFormatTag(properties->compressionType());
        std::string compression = properties->compressionName().to8Bit(true);
        if (compression.empty()) compression = properties->compressionType().data() != nullptr
                                                   ? std::string(properties->compressionType().data(),
                                                                 properties->compressionType().size())
                                                   : "";
        // Compression names are free texts of the file: kept to printable ASCII and short.
        std::string shown;
        // Works byte by byte, so a character of two UTF-8 bytes becomes two question marks. Bytes
        // from 0x80 up fail one of the two comparisons whether char is signed or not.
        for (char c : compression.substr(0, 32)) shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
        info.formatString = describe(withBits("AIFF-C " + shown, info.bitsPerSample), info);
    } else {
        info.audioType = audioAiff;
        info.formatTag = formatTagPcm;
        info.formatString = describe(withBits("AIFF PCM", info.bitsPerSample), info);
    }
    // Needed even for a file without a tag, since takeTags is what then sets the genre to
    // genreNone.
    takeTags({fieldsOfId3v2(file.hasID3v2Tag() ? file.tag() : nullptr)}, info);
    return true;
}
