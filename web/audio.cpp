#include "web/audio.h"

#include <map>
#include <string_view>

#include "mediatag/audiokinds.h"

std::string audioContentType(int32_t audioType) {
    // By the registry's short names, so a kind added there without a line
    // here is served as bytes rather than under a wrong type.
    static const std::map<std::string_view, const char*> byName = {
        {"wav", "audio/wav"},        {"mp3", "audio/mpeg"},        {"mp2", "audio/mpeg"},
        {"ogg", "audio/ogg"},        {"wma", "audio/x-ms-wma"},    {"flac", "audio/flac"},
        {"oggflac", "audio/ogg"},    {"aac", "audio/mp4"},         {"alac", "audio/mp4"},
        {"opus", "audio/ogg"},       {"aiff", "audio/aiff"},       {"aifc", "audio/aiff"},
        {"wavpack", "audio/x-wavpack"}, {"musepack", "audio/x-musepack"}, {"speex", "audio/ogg"},
        {"tta", "audio/x-tta"},
    };
    const AudioKindInfo* kind = audioKindOf(int16_t(audioType));
    if (kind == nullptr || audioType != kind->type) return "application/octet-stream";
    const auto it = byName.find(kind->name);
    return it == byName.end() ? "application/octet-stream" : it->second;
}
