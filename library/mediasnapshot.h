// What one media-information reader told of one file, kept to be told again.
//
// A folder import that reads files on worker threads takes a snapshot of
// each file with the worker's own reader and hands the snapshot to the
// library's thread, which imports the file through it
// (AudioLibrary2::InsertFromFile with a reader): the library then sees the
// values the reader gave, in the order it asks for them, and no reader is
// shared between threads. A snapshot is a plain value: it may be made on one
// thread and used on another.
#pragma once

#include <string>

#include "library/mediatagreader.h"

class MediaSnapshot final : public IMediaTagReader {
public:
    MediaSnapshot() = default;
    // Asks reader whether it supports fileName and, when it does, loads it and
    // keeps every value it then gives.
    MediaSnapshot(IMediaTagReader& reader, const std::u16string& fileName);
    // The same over this snapshot: every value is replaced (texts keep their
    // buffers where they fit).
    void read(IMediaTagReader& reader, const std::u16string& fileName);
    const std::u16string& fileName() const { return fileName_; }

    // Only the file the snapshot was taken of is supported, and only when it was.
    void LoadFile(const std::u16string&) override {}
    bool IsSupportedFile(const std::u16string& fileName) override { return supported_ && fileName == fileName_; }
    int32_t GetFrequency() const override { return frequency_; }
    int32_t GetBitrate() const override { return bitrate_; }
    int32_t GetDuration() const override { return duration_; }
    int32_t GetSize() const override { return size_; }
    int32_t GetSamples() const override { return samples_; }
    int32_t GetChannels() const override { return channels_; }
    int32_t GetBitsPerSample() const override { return bitsPerSample_; }
    int32_t GetFormatTag() const override { return formatTag_; }
    std::u16string GetFormatString() const override { return formatString_; }
    int16_t GetAudioType() const override { return audioType_; }
    void Configure(int32_t) override {}
    std::u16string GetAlbum() const override { return album_; }
    std::u16string GetArtist() const override { return artist_; }
    std::u16string GetComments() const override { return comments_; }
    std::u16string GetCopyright() const override { return copyright_; }
    int16_t GetGenreNumber() const override { return genreNumber_; }
    std::u16string GetTitle() const override { return title_; }
    int32_t GetYear() const override { return year_; }
    std::u16string GetURL() const override { return url_; }
    int16_t GetTrackNumber() const override { return trackNumber_; }
    std::u16string GetEncodedBy() const override { return encodedBy_; }
    std::u16string GetComposer() const override { return composer_; }
    std::u16string GetOriginalArtist() const override { return originalArtist_; }
    int32_t GetRefusal() const override { return refusal_; }

private:
    std::u16string fileName_;
    bool supported_ = false;
    int32_t refusal_ = refusalNone;
    int32_t frequency_ = 0, bitrate_ = 0, duration_ = 0, size_ = 0, samples_ = 0, channels_ = 0;
    int32_t bitsPerSample_ = 0, formatTag_ = 0, year_ = 0;
    int16_t audioType_ = 0, genreNumber_ = 255, trackNumber_ = 0;
    std::u16string formatString_, album_, artist_, comments_, copyright_, title_, url_, encodedBy_, composer_,
        originalArtist_;
};
