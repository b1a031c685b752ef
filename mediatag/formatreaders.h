// The readers of each family of formats, and what they share.
//
// A reader takes the open stream of a file whose content its format's probe
// recognised, fills every value of info that the format has (the size is
// already set) and returns false when its parser finds no valid audio. It may
// throw what TagLib throws (std::bad_alloc); readMediaFile catches it.
#pragma once

#include <string>

#include <taglib/audioproperties.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/tiostream.h>

#include "mediatag/mediafile.h"

bool readWav(TagLib::IOStream* stream, MediaFileInfo& info);
bool readAiff(TagLib::IOStream* stream, MediaFileInfo& info);
bool readMpeg(TagLib::IOStream* stream, MediaFileInfo& info);
bool readVorbis(TagLib::IOStream* stream, MediaFileInfo& info);
bool readOpus(TagLib::IOStream* stream, MediaFileInfo& info);
bool readSpeex(TagLib::IOStream* stream, MediaFileInfo& info);
bool readOggFlac(TagLib::IOStream* stream, MediaFileInfo& info);
bool readFlac(TagLib::IOStream* stream, MediaFileInfo& info);
bool readMp4(TagLib::IOStream* stream, MediaFileInfo& info);
bool readAsf(TagLib::IOStream* stream, MediaFileInfo& info);
bool readWavPack(TagLib::IOStream* stream, MediaFileInfo& info);
bool readMusepack(TagLib::IOStream* stream, MediaFileInfo& info);
bool readTrueAudio(TagLib::IOStream* stream, MediaFileInfo& info);

// --- shared by the readers -------------------------------------------------

// WAVE format tags of the codecs, stored as the 16-bit unsigned numbers they are.
enum : int32_t {
    formatTagPcm = 0x0001,
    formatTagFloat = 0x0003,
    formatTagALaw = 0x0006,
    formatTagMuLaw = 0x0007,
    formatTagMpeg = 0x0050,        // MPEG layer 1/2
    formatTagMpegLayer3 = 0x0055,
    formatTagAac = 0x00FF,         // raw AAC
    formatTagWma1 = 0x0160,        // WMA 1; 0x161 WMA 2, 0x162 WMA 9 Pro, 0x163 WMA 9 Lossless
    formatTagSpeex = 0xA109,
    formatTagVorbis = 0x674F,      // Ogg Vorbis, mode 1
    formatTagAlac = 0x6C61,
    formatTagOpus = 0x704F,
    formatTagWavPack = 0x5756,
    formatTagTrueAudio = 0x77A1,
    formatTagFlac = 0xF1AC,
    formatTagMusepack = 0,         // has none
};

int32_t clampToInt32(long long value);

// Rate, channels, bit rate and duration. False when the properties describe no audio.
bool takeAudioProperties(const TagLib::AudioProperties* properties, MediaFileInfo& info);

// Duration times rate, for formats whose frame count TagLib does not expose.
long long samplesFromDuration(const MediaFileInfo& info);

std::string channelWords(int channels);

// "<codec>, <kbit/s> kbit/s, <Hz> Hz, <channels>"
std::u16string describe(const std::string& codec, const MediaFileInfo& info, const std::string& channels);
std::u16string describe(const std::string& codec, const MediaFileInfo& info);  // channels as channelWords gives them

// "<codec> <bits> bit", or codec alone when bits is 0.
std::string withBits(const std::string& codec, int bits);

// The ID3v2 frame factory that keeps frames of more than maxId3v2FrameBytes
// undecoded (TagLib then holds them as unknown frames, sharing the tag's bytes).
TagLib::ID3v2::FrameFactory* boundedFrameFactory();
