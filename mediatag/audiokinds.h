// The registry of audio kinds: every kind the media-information component
// reads, its AudioType number, and the file-name extensions under which a
// folder walk looks for it.
//
// AudioType numbers are stored in libraries: a number is never changed or
// given to another kind. 1 to 5 are the classic kinds; each kind added later
// takes the next number.
//
// Extensions are lower-case with their dot and are matched without regard to
// ASCII case. A file's kind is decided by its content, not by its extension:
// an Opus or Ogg FLAC stream named x.ogg is found by the walk's ".ogg" and
// stored as what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum : int16_t {
    audioNone = 0,       // not audio
    audioWav = 1,        // RIFF WAVE
    audioMp3 = 2,        // MPEG audio layer 3
    audioMp2 = 3,        // MPEG audio layer 1 or 2
    audioOgg = 4,        // Ogg Vorbis
    audioWma = 5,        // ASF (Windows Media Audio)
    audioFlac = 6,       // FLAC, native stream
    audioOggFlac = 7,    // FLAC in Ogg
    audioMp4Aac = 8,     // MP4/M4A with AAC
    audioMp4Alac = 9,    // MP4/M4A with ALAC
    audioOpus = 10,      // Ogg Opus
    audioAiff = 11,      // AIFF
    audioAifc = 12,      // AIFF-C
    audioWavPack = 13,   // WavPack
    audioMusepack = 14,  // Musepack
    audioSpeex = 15,     // Ogg Speex
    audioTrueAudio = 16, // TrueAudio
};

struct AudioKindInfo {
    int16_t type;                              // the AudioType number
    std::string_view name;                     // short name, as --formats takes it ("flac")
    std::string_view description;              // "FLAC in Ogg"
    std::vector<std::string_view> extensions;  // where a folder walk looks for it
};

// Every kind, in the order of their numbers.
const std::vector<AudioKindInfo>& audioKinds();

// The kind with that number; null for 0 and for numbers no kind has.
const AudioKindInfo* audioKindOf(int16_t type);

// The extensions of the classic kinds in the order the library's folder import
// has always tried them: ".wav", ".mp3", ".mp2", ".ogg", ".wma".
const std::vector<std::string>& classicExtensions();

// Every extension of the registry: the classic ones, then those of the later
// kinds in the order of their numbers, each once.
const std::vector<std::string>& allExtensions();

// The extensions named by a comma-separated list such as "wav,mp3,flac": each
// item is a kind's name (which stands for all its extensions) or an extension
// (with or without its dot) of the registry. Order is kept, repeats are
// dropped, case does not matter. Empty, with the item that is unknown in
// *unknown, when an item names nothing (an empty item is unknown too).
std::optional<std::vector<std::string>> extensionsOfList(std::string_view list, std::string* unknown = nullptr);
