/*
 * Stands in for the real media reader and fetches it from a shared module when a file is first
 * loaded or asked about. Two levels of state are involved: the module's entry point and the count
 * of loads belong to the process, while each LoadedReader holds its own real reader and the last
 * configured value. LoadFile and IsSupportedFile go through real(), which creates that reader; the
 * getters go through get() or test real_ themselves, and answer with defaults while there is none.
 */
#include "mediatag/loader.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/module.h"

namespace {

// Relaxed order is enough, as the number stands alone and no other data is published through it.
std::atomic<long> filesLoaded{0};

// Loads the module once per process and returns its entry point, or null.
audiolibMediaModuleEntry moduleEntry() {
    // call_once makes concurrent first callers wait for one attempt. Its result is kept even when
    // it is null, so a failed load is reported once and later readers get null without another
    // try.
    static std::once_flag once;
    static audiolibMediaModuleEntry entry = nullptr;
    std::call_once(once, [] {
        std::string why;
        entry = reinterpret_cast<audiolibMediaModuleEntry>(
            osProgramModuleSymbol(audiolibMediaModuleName, AL_MEDIA_MODULE_BUILT, audiolibMediaModuleEntryName, why));
        if (entry == nullptr) {
            std::fprintf(stderr, "cannot load the media component %s: %s\n", audiolibMediaModuleName, why.c_str());
        }
    });
    return entry;
}

class LoadedReader final : public IMediaTagReader {
public:
    void LoadFile(const std::u16string& fileName) override {
        // Counted before the module is asked for, so a call counts even when the module cannot be
        // loaded or the file turns out not to be audio.
        filesLoaded.fetch_add(1, std::memory_order_relaxed);
        if (IMediaTagReader* r = real()) r->LoadFile(fileName);
    }
    bool IsSupportedFile(const std::u16string& fileName) override {
        IMediaTagReader* r = real();
        return r != nullptr && r->IsSupportedFile(fileName);
    }
    // Does not load the module. The value is remembered for real() to hand on, and goes straight
    // to the real reader when there is one already.
    void Configure(int32_t value) override {
        configured_ = true;
        value_ = value;
        if (real_) real_->Configure(value);
    }
    int32_t GetFrequency() const override { return get(&IMediaTagReader::GetFrequency); }
    int32_t GetBitrate() const override { return get(&IMediaTagReader::GetBitrate); }
    int32_t GetDuration() const override { return get(&IMediaTagReader::GetDuration); }
    int32_t GetSize() const override { return get(&IMediaTagReader::GetSize); }
    int32_t GetSamples() const override { return get(&IMediaTagReader::GetSamples); }
    int32_t GetChannels() const override { return get(&IMediaTagReader::GetChannels); }
    int32_t GetBitsPerSample() const override { return get(&IMediaTagReader::GetBitsPerSample); }
    int32_t GetFormatTag() const override { return get(&IMediaTagReader::GetFormatTag); }
    std::u16string GetFormatString() const override { return get(&IMediaTagReader::GetFormatString); }
    int16_t GetAudioType() const override { return get(&IMediaTagReader::GetAudioType); }
    std::u16string GetAlbum() const override { return get(&IMediaTagReader::GetAlbum); }
    std::u16string GetArtist() const override { return get(&IMediaTagReader::GetArtist); }
    std::u16string GetComments() const override { return get(&IMediaTagReader::GetComments); }
    std::u16string GetCopyright() const override { return get(&IMediaTagReader::GetCopyright); }
    // 255: no genre, as a reader with no current file says.
    int16_t GetGenreNumber() const override { return real_ ? real_->GetGenreNumber() : 255; }
    std::u16string GetTitle() const override { return get(&IMediaTagReader::GetTitle); }
    int32_t GetYear() const override { return get(&IMediaTagReader::GetYear); }
    std::u16string GetURL() const override { return get(&IMediaTagReader::GetURL); }
    int16_t GetTrackNumber() const override { return get(&IMediaTagReader::GetTrackNumber); }
    std::u16string GetEncodedBy() const override { return get(&IMediaTagReader::GetEncodedBy); }
    std::u16string GetComposer() const override { return get(&IMediaTagReader::GetComposer); }
    std::u16string GetOriginalArtist() const override { return get(&IMediaTagReader::GetOriginalArtist); }
    int32_t GetRefusal() const override { return get(&IMediaTagReader::GetRefusal); }

private:
    IMediaTagReader* real() {
        // tried_ is set before the attempt, so a reader that got null stays without a real one
        // instead of asking again at each call. The entry point hands over ownership, which real_
        // takes. A value given to Configure earlier is replayed here, before the caller's first
        // request reaches the new reader.
        if (!real_ && !tried_) {
            tried_ = true;
            if (audiolibMediaModuleEntry entry = moduleEntry()) real_.reset(entry());
            if (real_ && configured_) real_->Configure(value_);
        }
        return real_.get();
    }
    // Only LoadFile and IsSupportedFile load the module: before either, no
    // file is current, and every value is the empty one.
    template <class T>
    T get(T (IMediaTagReader::*member)() const) const {
        // T{} is 0 for the numbers and an empty string for the texts. The genre number cannot use
        // this helper, since its empty value is 255 and 0 is a real genre.
        return real_ ? (real_.get()->*member)() : T{};
    }

    std::unique_ptr<IMediaTagReader> real_;
    bool tried_ = false;
    // Tells "never configured" from a configured value of 0, so that real() passes on a value just
    // when one was given.
    bool configured_ = false;
    int32_t value_ = 0;
};

}  // namespace

std::unique_ptr<IMediaTagReader> makeLoadedMediaTagReader() { return std::make_unique<LoadedReader>(); }

long mediaFilesLoaded() { return filesLoaded.load(std::memory_order_relaxed); }
