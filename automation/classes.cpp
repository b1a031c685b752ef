/*
 * Forwards automation calls to the library core and back: strings go in as views of the caller's
 * BSTRs, results come out through pointers. CAudioLibrary2 owns the core, and while the core is
 * being built it calls back into createObjects, which starts the COM runtime, creates the cursor
 * objects and wraps the tag component in a ComponentReader for the core to use. finalConstruct
 * must therefore have run before any library method, since those use core_ unchecked. finalRelease
 * undoes the work, dropping every COM reference before it closes the runtime. CDetail needs no
 * such setup, as it holds its core object by value.
 */
#include "automation/classes.h"

#include <new>

#include "automation/mediatagcomponent.h"
#include "platform/automation/runtime.h"

namespace audiolibrary2 {

using namespace automation;

namespace {

// The core's view of the media-information component: each call goes through
// the component's table of methods. Return codes are not examined; a value the
// component did not write stays 0 or empty.
class ComponentReader final : public ::IMediaTagReader {
public:
    // Takes over the caller's reference by move, so the component lives as long as this reader and
    // is released with it.
    explicit ComponentReader(ComPtr<tagcomponent::IMediaTagReader> c) : c_(std::move(c)) {}

    void LoadFile(const std::u16string& fileName) override
    {
        // An in-string stays the property of the caller under COM rules, so this side allocates it
        // and frees it once the call returns.
        BSTR b = allocBstr(fileName);
        c_->LoadFile(b);
        SysFreeString(b);
    }
    bool IsSupportedFile(const std::u16string& fileName) override
    {
        BSTR b = allocBstr(fileName);
        VARIANT_BOOL v = VARIANT_FALSE;
        c_->IsSupportedFile(b, &v);
        SysFreeString(b);
        // Compares with VARIANT_FALSE, which is 0, rather than with VARIANT_TRUE, which is -1, so
        // a component that answers 1 still counts as yes.
        return v != VARIANT_FALSE;
    }
    int32_t GetFrequency() const override { return number(&tagcomponent::IMediaTagReader::GetFrequency); }
    int32_t GetBitrate() const override { return number(&tagcomponent::IMediaTagReader::GetBitrate); }
    int32_t GetDuration() const override { return number(&tagcomponent::IMediaTagReader::GetDuration); }
    int32_t GetSize() const override { return number(&tagcomponent::IMediaTagReader::GetSize); }
    int32_t GetSamples() const override { return number(&tagcomponent::IMediaTagReader::GetSamples); }
    int32_t GetChannels() const override { return number(&tagcomponent::IMediaTagReader::GetChannels); }
    int32_t GetBitsPerSample() const override { return number(&tagcomponent::IMediaTagReader::GetBitsPerSample); }
    int32_t GetFormatTag() const override { return number(&tagcomponent::IMediaTagReader::GetFormatTag); }
    std::u16string GetFormatString() const override { return text(&tagcomponent::IMediaTagReader::GetFormatString); }
    int16_t GetAudioType() const override { return small(&tagcomponent::IMediaTagReader::GetAudioType); }
    void Configure(int32_t value) override { c_->Configure(value); }
    std::u16string GetAlbum() const override { return text(&tagcomponent::IMediaTagReader::GetAlbum); }
    std::u16string GetArtist() const override { return text(&tagcomponent::IMediaTagReader::GetArtist); }
    std::u16string GetComments() const override { return text(&tagcomponent::IMediaTagReader::GetComments); }
    std::u16string GetCopyright() const override { return text(&tagcomponent::IMediaTagReader::GetCopyright); }
    int16_t GetGenreNumber() const override { return small(&tagcomponent::IMediaTagReader::GetGenreNumber); }
    std::u16string GetTitle() const override { return text(&tagcomponent::IMediaTagReader::GetTitle); }
    int32_t GetYear() const override { return number(&tagcomponent::IMediaTagReader::GetYear); }
    std::u16string GetURL() const override { return text(&tagcomponent::IMediaTagReader::GetURL); }
    int16_t GetTrackNumber() const override { return small(&tagcomponent::IMediaTagReader::GetTrackNumber); }
    std::u16string GetEncodedBy() const override { return text(&tagcomponent::IMediaTagReader::GetEncodedBy); }
    std::u16string GetComposer() const override { return text(&tagcomponent::IMediaTagReader::GetComposer); }
    std::u16string GetOriginalArtist() const override
    {
        return text(&tagcomponent::IMediaTagReader::GetOriginalArtist);
    }

private:
    // Takes the getter as a pointer to a virtual member, so the call still goes through the
    // component's own table; one helper then serves each LONG getter.
    int32_t number(HRESULT (tagcomponent::IMediaTagReader::*get)(LONG*)) const
    {
        LONG v = 0;
        (c_.get()->*get)(&v);
        return v;
    }
    // Separate from number because the component writes through a SHORT pointer, and the variable
    // must have exactly that size.
    int16_t small(HRESULT (tagcomponent::IMediaTagReader::*get)(SHORT*)) const
    {
        SHORT v = 0;
        (c_.get()->*get)(&v);
        return v;
    }
    // The component allocates the string and this side owns it afterwards. The text is copied
    // before SysFreeString, since the view points into the BSTR's memory.
    std::u16string text(HRESULT (tagcomponent::IMediaTagReader::*get)(BSTR*)) const
    {
        BSTR b = nullptr;
        (c_.get()->*get)(&b);
        std::u16string s(bstrView(b));
        SysFreeString(b);
        return s;
    }

    // Not null: createObjects builds a reader only after the component was created, and the
    // methods above dereference it without a check.
    ComPtr<tagcomponent::IMediaTagReader> c_;
};

// Asks for an in-process server only. Failure is not reported to the caller, who sees it as an
// empty out and must test for that.
template <class I>
void createInstance(const CLSID& clsid, const IID& iid, ComPtr<I>& out)
{
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out.putVoid()))) out.reset();
}

// Returns a held object as a COM out value. If the object could not be created, the caller gets a
// null pointer together with S_OK, so the result code alone does not show that an object came
// back.
template <class I, class J>
HRESULT handOut(const ComPtr<I>& held, J** out)
{
    if (!out) return E_POINTER;
    *out = held.get();
    // The extra reference belongs to the caller, who must release it; the held one stays with this
    // object until finalRelease.
    if (*out) (*out)->AddRef();
    return S_OK;
}

}  // namespace

// --- CDetail -----------------------------------------------------------------

std::span<const InterfaceEntry> CDetail::interfaces()
{
    // IDispatch is answered through IDetail, which derives from it, so early and late binding
    // reach the same object. The table is static because the returned span only points at it.
    static const InterfaceEntry t[] = {
        entry<CDetail, IDetail>(IID_IDetail),
        entry<CDetail, IDetail>(IID_IDispatch),
        entry<CDetail, ISupportErrorInfo>(IID_ISupportErrorInfo),
    };
    return t;
}

// The argument is passed on as a view, without a copy on this side. S_OK says that the call was
// made, not that a row was added.
HRESULT CDetail::InsertToPlayList(BSTR PlayList)
{
    core_.InsertToPlayList(bstrView(PlayList));
    return S_OK;
}

HRESULT CDetail::RemoveFromPlayList(BSTR PlayList)
{
    core_.RemoveFromPlayList(bstrView(PlayList));
    return S_OK;
}

// Both macros are expanded once per property by the include below; id is not used here. In the
// text getter the core is read first and text() then rejects a null pVal, otherwise handing over a
// new BSTR that the caller frees.
#define AL_DETAIL_TEXT_PROPERTY(name, id)                                \
    HRESULT CDetail::get_##name(BSTR* pVal) { return text(pVal, core_.get_##name()); } \
    HRESULT CDetail::put_##name(BSTR newVal)                             \
    {                                                                    \
        core_.put_##name(bstrView(newVal));                              \
        return S_OK;                                                     \
    }
// Unlike the optional results of the cursor methods, the core's value is written unconditionally
// here once pVal is known not to be null.
#define AL_DETAIL_LONG_PROPERTY(name, id)                                \
    HRESULT CDetail::get_##name(LONG* pVal)                              \
    {                                                                    \
        if (!pVal) return E_POINTER;                                     \
        *pVal = core_.get_##name();                                      \
        return S_OK;                                                     \
    }                                                                    \
    HRESULT CDetail::put_##name(LONG newVal)                             \
    {                                                                    \
        core_.put_##name(newVal);                                        \
        return S_OK;                                                     \
    }
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY

// --- CAudioLibrary2 -------------------------------------------------------------

CAudioLibrary2::CAudioLibrary2() : events_(this, DIID__IAudioLibrary2Events) { addConnectionPoint(&events_); }

std::span<const InterfaceEntry> CAudioLibrary2::interfaces()
{
    // IDispatch again shares the pointer of the dual interface, while the connection point
    // container and the error information come from separate base classes.
    static const InterfaceEntry t[] = {
        entry<CAudioLibrary2, IAudioLibrary2>(IID_IAudioLibrary2),
        entry<CAudioLibrary2, IAudioLibrary2>(IID_IDispatch),
        entry<CAudioLibrary2, IConnectionPointContainer>(IID_IConnectionPointContainer),
        entry<CAudioLibrary2, ISupportErrorInfo>(IID_ISupportErrorInfo),
    };
    return t;
}

// Second stage of construction, able to report failure as an HRESULT. Both lambdas keep a plain
// this, which holds because core_ is a member and is destroyed in finalRelease. core_ is assigned
// only after the core's constructor returns, so createObjects must not use it.
HRESULT CAudioLibrary2::finalConstruct()
{
    try {
        // The core resets the query objects, makes its own fronts, then asks
        // for the component: the automation objects are made at that point,
        // so the order is queries, cursor objects, component.
        core_ = std::make_unique<AudioLibrary2>([this] { return createObjects(); });
        // The core's sink list holds one entry, this connection point; the
        // point's own list, with its empty slots, is what each insert walks.
        core_->Advise([this] { events_.fire(1); });
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a result code here, as COM callers expect an HRESULT and
        // not a C++ exception.
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Called by the core, which receives the reader or null. A cursor object that fails to appear does
// not stop the others, and its getter then hands out null.
std::unique_ptr<IMediaTagReader> CAudioLibrary2::createObjects()
{
    // Must precede the CoCreateInstance calls. S_FALSE, meaning the thread was already
    // initialised, also passes SUCCEEDED and also has to be balanced by CoUninitialize; a failure
    // such as RPC_E_CHANGED_MODE must not be.
    threadInitialised_ = SUCCEEDED(CoInitialize(nullptr));
    // Remembered because CoUninitialize counts per thread and has to run on the one that called
    // CoInitialize.
    thread_ = std::this_thread::get_id();
    createInstance(CLSID_Artist, IID_IArtist, artist_);
    createInstance(CLSID_Album, IID_IAlbum, album_);
    createInstance(CLSID_Genre, IID_IGenre, genre_);
    createInstance(CLSID_Detail, IID_IDetail, detail_);
    createInstance(CLSID_PlayList, IID_IPlayList, playList_);
    ComPtr<tagcomponent::IMediaTagReader> component;
    createInstance(tagcomponent::CLSID_MediaTagReader, tagcomponent::IID_IMediaTagReader, component);
    // The core gets null instead of a reader around an empty pointer, which would crash on its
    // first call.
    if (!component) return nullptr;
    return std::make_unique<ComponentReader>(std::move(component));
}

void CAudioLibrary2::finalRelease()
{
    artist_.reset();
    album_.reset();
    genre_.reset();
    detail_.reset();
    playList_.reset();
    core_.reset();  // releases the component
    // Comes last, because the component and cursor objects may live in libraries that the runtime
    // unloads. If the last release happens on another thread the call is skipped, as it would
    // unbalance that thread's count.
    if (threadInitialised_ && thread_ == std::this_thread::get_id()) CoUninitialize();
}

// The outcome is not passed on: S_OK comes back whatever the core made of the file name.
HRESULT CAudioLibrary2::DBOpen(BSTR FileName)
{
    core_->DBOpen(bstrView(FileName));
    return S_OK;
}

HRESULT CAudioLibrary2::DBClose()
{
    core_->DBClose();
    return S_OK;
}

HRESULT CAudioLibrary2::DBCommit()
{
    core_->DBCommit();
    return S_OK;
}

HRESULT CAudioLibrary2::DBRollback()
{
    core_->DBRollback();
    return S_OK;
}

HRESULT CAudioLibrary2::InsertFromFile(BSTR FileName, VARIANT_BOOL* pVal)
{
    // Tested before the core is called, so a null pointer imports nothing.
    if (!pVal) return E_POINTER;
    // An empty optional leaves *pVal as the caller set it, so callers should initialise it.
    // Otherwise true becomes -1 and false 0, the two values Automation expects.
    if (std::optional<bool> v = core_->InsertFromFile(bstrView(FileName))) *pVal = *v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CAudioLibrary2::InsertFromFolder(BSTR FolderName, VARIANT_BOOL SubFolder, LONG* pVal)
{
    if (!pVal) return E_POINTER;
    // Any nonzero SubFolder, 1 as well as -1, asks for subfolders. With no value from the core,
    // *pVal again keeps what it held.
    if (std::optional<int32_t> v = core_->InsertFromFolder(bstrView(FolderName), SubFolder != VARIANT_FALSE))
        *pVal = *v;
    return S_OK;
}

// The five getters return the same object on each call, with one more reference each time.
HRESULT CAudioLibrary2::get_Artist(IArtist** pVal) { return handOut(artist_, pVal); }
HRESULT CAudioLibrary2::get_Album(IAlbum** pVal) { return handOut(album_, pVal); }
HRESULT CAudioLibrary2::get_Genre(IGenre** pVal) { return handOut(genre_, pVal); }
HRESULT CAudioLibrary2::get_Detail(IDetail** pVal) { return handOut(detail_, pVal); }
HRESULT CAudioLibrary2::get_PlayList(IPlayList** pVal) { return handOut(playList_, pVal); }

}  // namespace audiolibrary2
