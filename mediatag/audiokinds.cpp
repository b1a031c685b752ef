/*
 * Holds one static table of audio kinds and derives the extension lists from it. The classic and
 * full lists are each built once, on first use, by walking the table in order and dropping
 * repeats. Parsing a format list checks each item against the kinds' names first and then against
 * the full extension list, so a new table row reaches every function here.
 */
#include "mediatag/audiokinds.h"

#include <algorithm>

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Keeps the first place of a repeat: ".m4a" belongs to both AAC and ALAC but is listed once.
void addOnce(std::vector<std::string>& list, std::string_view extension) {
    if (std::find(list.begin(), list.end(), extension) == list.end()) list.emplace_back(extension);
}

}  // namespace

const std::vector<AudioKindInfo>& audioKinds() {
    // Rows must stay in ascending type order, because classicExtensions stops at the first later
    // kind.
    static const std::vector<AudioKindInfo> kinds = {
        {audioWav, "wav", "RIFF WAVE", {".wav"}},
        {audioMp3, "mp3", "MPEG layer 3", {".mp3"}},
        {audioMp2, "mp2", "MPEG layer 1/2", {".mp2"}},
        {audioOgg, "ogg", "Ogg Vorbis", {".ogg"}},
        {audioWma, "wma", "ASF", {".wma"}},
        {audioFlac, "flac", "FLAC", {".flac"}},
        {audioOggFlac, "oggflac", "FLAC in Ogg", {".oga"}},
        {audioMp4Aac, "aac", "MP4 AAC", {".m4a", ".m4b"}},
        {audioMp4Alac, "alac", "MP4 ALAC", {".m4a"}},
        {audioOpus, "opus", "Ogg Opus", {".opus"}},
        {audioAiff, "aiff", "AIFF", {".aif", ".aiff"}},
        {audioAifc, "aifc", "AIFF-C", {".aifc"}},
        {audioWavPack, "wavpack", "WavPack", {".wv"}},
        {audioMusepack, "musepack", "Musepack", {".mpc"}},
        {audioSpeex, "speex", "Ogg Speex", {".spx"}},
        {audioTrueAudio, "tta", "TrueAudio", {".tta"}},
    };
    return kinds;
}

// The pointer leads into the static table, so callers may keep it and must not free it.
const AudioKindInfo* audioKindOf(int16_t type) {
    for (const AudioKindInfo& kind : audioKinds()) {
        if (kind.type == type) return &kind;
    }
    return nullptr;
}

const std::vector<std::string>& classicExtensions() {
    static const std::vector<std::string> extensions = [] {
        std::vector<std::string> list;
        for (const AudioKindInfo& kind : audioKinds()) {
            if (kind.type > audioWma) break;
            for (std::string_view e : kind.extensions) addOnce(list, e);
        }
        return list;
    }();
    return extensions;
}

const std::vector<std::string>& allExtensions() {
    static const std::vector<std::string> extensions = [] {
        std::vector<std::string> list;
        for (const AudioKindInfo& kind : audioKinds()) {
            for (std::string_view e : kind.extensions) addOnce(list, e);
        }
        return list;
    }();
    return extensions;
}

std::optional<std::vector<std::string>> extensionsOfList(std::string_view list, std::string* unknown) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        // Without a further comma, find gives npos and min turns it into the list's end. For
        // "wav,mp3" comma is 3, then 7, which ends the loop.
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = lowerAscii(list.substr(start, comma - start));
        const std::string dotted = !item.empty() && item[0] == '.' ? item : "." + item;
        bool found = false;
        for (const AudioKindInfo& kind : audioKinds()) {
            // A name wins over an extension: "aiff" adds ".aif" and ".aiff", while ".aiff" matches
            // no name and adds only itself.
            if (kind.name != item) continue;
            for (std::string_view e : kind.extensions) addOnce(out, e);
            found = true;
        }
        const std::vector<std::string>& all = allExtensions();
        if (!found && dotted.size() > 1 && std::find(all.begin(), all.end(), dotted) != all.end()) {
            addOnce(out, dotted);
            found = true;
        }
        if (!found) {
            // Reports the item as the caller spelled it, not in lower case.
            if (unknown != nullptr) *unknown = std::string(list.substr(start, comma - start));
            return std::nullopt;
        }
        if (comma == list.size()) break;
        // After a trailing comma start equals the list's size, where substr still gives an empty
        // item, so "wav," is refused.
        start = comma + 1;
    }
    return out;
}
