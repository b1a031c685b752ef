// The codecs in Ogg: Vorbis, Opus, Speex and FLAC.
#include <taglib/oggflacfile.h>
#include <taglib/oggpageheader.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "mediatag/audiokinds.h"
#include "mediatag/formatreaders.h"
#include "mediatag/tagfields.h"

namespace {

// A nominal rate in bit/s as kbit/s, rounded; absent (0) when the stream
// declares none (0, or a negative field).
int32_t nominalKbits(int bitsPerSecond) {
    if (bitsPerSecond <= 0) return 0;
    return clampToInt32((static_cast<long long>(bitsPerSecond) + 500) / 1000);
}

// Sample frames from the granule positions: the last page's less the first
// page's, or the last page's alone when the first one's is unset or past it
// (header pages hold 0; a hostile or cut stream may not); the duration's count
// where the pages give none. A duration TagLib could not measure (it takes the
// same granule positions) is then taken from the frames.
long long samplesOfPages(TagLib::Ogg::File& file, MediaFileInfo& info) {
    const TagLib::Ogg::PageHeader* first = file.firstPageHeader();
    const TagLib::Ogg::PageHeader* last = file.lastPageHeader();
    long long samples = 0;
    if (last != nullptr && last->absoluteGranularPosition() > 0) {
        samples = last->absoluteGranularPosition();
        if (first != nullptr && first->absoluteGranularPosition() >= 0 &&
            first->absoluteGranularPosition() < samples) {
            samples -= first->absoluteGranularPosition();
        }
    }
    if (samples <= 0) return samplesFromDuration(info);
    if (info.duration == 0) info.duration = clampToInt32(samples * 1000 / info.frequency);
    return samples;
}

}  // namespace

bool readVorbis(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::Ogg::Vorbis::File file(stream);
    if (!file.isValid()) return false;
    const auto* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    // The nominal rate is the one the encoder was set to; the measured average
    // of a short or quiet stream says more about its headers than its audio.
    if (int32_t nominal = nominalKbits(properties->bitrateNominal()); nominal > 0) info.bitrate = nominal;
    info.audioType = audioOgg;
    info.formatTag = formatTagVorbis;
    info.bitsPerSample = 0;
    info.samples = clampToInt32(samplesOfPages(file, info));
    info.formatString = describe("Ogg Vorbis", info);
    takeTags({fieldsOfXiph(file.tag())}, info);
    return true;
}

bool readOpus(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::Ogg::Opus::File file(stream);
    if (!file.isValid()) return false;
    const auto* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioOpus;
    info.formatTag = formatTagOpus;
    info.bitsPerSample = 0;
    // Opus always decodes at 48 kHz; its granule positions count 48 kHz frames
    // and include the encoder's pre-skip, which the duration leaves out.
    info.samples = clampToInt32(samplesFromDuration(info));
    info.formatString = describe("Ogg Opus", info);
    takeTags({fieldsOfXiph(file.tag())}, info);
    return true;
}

bool readSpeex(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::Ogg::Speex::File file(stream);
    if (!file.isValid()) return false;
    const auto* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    if (int32_t nominal = nominalKbits(properties->bitrateNominal()); nominal > 0) info.bitrate = nominal;
    info.audioType = audioSpeex;
    info.formatTag = formatTagSpeex;
    info.bitsPerSample = 0;
    info.samples = clampToInt32(samplesOfPages(file, info));
    info.formatString = describe("Ogg Speex", info);
    takeTags({fieldsOfXiph(file.tag())}, info);
    return true;
}

bool readOggFlac(TagLib::IOStream* stream, MediaFileInfo& info) {
    TagLib::Ogg::FLAC::File file(stream);
    if (!file.isValid()) return false;
    const auto* properties = file.audioProperties();
    if (!takeAudioProperties(properties, info)) return false;
    info.audioType = audioOggFlac;
    info.formatTag = formatTagFlac;
    info.bitsPerSample = std::max(properties->bitsPerSample(), 0);
    info.samples = clampToInt32(static_cast<long long>(properties->sampleFrames()));
    if (info.samples == 0) info.samples = clampToInt32(samplesOfPages(file, info));
    info.formatString = describe(withBits("Ogg FLAC", info.bitsPerSample), info);
    takeTags({fieldsOfXiph(file.tag())}, info);
    return true;
}
