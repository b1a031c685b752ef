// The six automation classes over the library core (library/): each method
// converts its arguments, calls the core and writes the out values the core
// gives. The core holds all state (module-wide), so every instance of a cursor
// class works on the same selection, and the classes keep only references.
//
// Every class can be aggregated, answers its own interface and IDispatch (and
// ISupportErrorInfo, yes for its own interface); AudioLibrary2 is also the
// connection point container of _IAudioLibrary2Events. Every method returns
// S_OK; a null out pointer gives E_POINTER and nothing is done.
#pragma once

#include <memory>
#include <thread>

#include "automation/interfaces.h"
#include "library/audiolibrary.h"
#include "platform/automation/connection.h"
#include "platform/automation/dispatch_impl.h"
#include "platform/automation/object.h"

namespace audiolibrary2 {

// The fourteen common members over a core cursor object.
template <class Itf, const IID& Iid, class Core>
class CursorClass : public automation::DispatchImpl<Itf, Iid>,
                    public automation::SupportErrorInfoImpl<Iid>,
                    public automation::ObjectBase {
public:
    HRESULT Query(BSTR SQLString) override
    {
        core_.Query(automation::bstrView(SQLString));
        return S_OK;
    }
    HRESULT Requery() override { return run(&Core::Requery); }
    HRESULT Insert() override { return run(&Core::Insert); }
    HRESULT Update() override { return run(&Core::Update); }
    HRESULT Delete() override { return run(&Core::Delete); }
    HRESULT First() override { return run(&Core::First); }
    HRESULT Last() override { return run(&Core::Last); }
    HRESULT Next() override { return run(&Core::Next); }
    HRESULT Prev() override { return run(&Core::Prev); }
    HRESULT IsFirst(VARIANT_BOOL* pVal) override { return flag(pVal, core_.IsFirst()); }
    HRESULT IsLast(VARIANT_BOOL* pVal) override { return flag(pVal, core_.IsLast()); }
    HRESULT GetRecordCount(LONG* pVal) override { return number(pVal, [&] { return core_.GetRecordCount(); }); }
    HRESULT GetCurrentId(LONG* currentId) override
    {
        return number(currentId, [&] { return core_.GetCurrentId(); });
    }
    HRESULT SetCurrentId(LONG currentId) override
    {
        core_.SetCurrentId(currentId);
        return S_OK;
    }

protected:
    template <class M>
    HRESULT run(M member)
    {
        (core_.*member)();
        return S_OK;
    }
    static HRESULT flag(VARIANT_BOOL* out, std::optional<bool> v)
    {
        if (!out) return E_POINTER;
        if (v) *out = *v ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    template <class F>
    static HRESULT number(LONG* out, F get)
    {
        if (!out) return E_POINTER;
        if (std::optional<int32_t> v = get()) *out = *v;
        return S_OK;
    }
    static HRESULT text(BSTR* out, const std::u16string& v)
    {
        if (!out) return E_POINTER;
        *out = automation::allocBstr(v);
        return S_OK;
    }

    Core core_;
};

template <class Itf, const IID& Iid, class Core>
class NameClass : public CursorClass<Itf, Iid, Core> {
public:
    HRESULT get_Name(BSTR* pVal) override
    {
        if (!pVal) return E_POINTER;
        return this->text(pVal, this->core_.get_Name());
    }
    HRESULT put_Name(BSTR newVal) override
    {
        this->core_.put_Name(automation::bstrView(newVal));
        return S_OK;
    }
};

#define AL_NAME_CLASS(Class, Itf, Core)                                                               \
    class Class : public NameClass<Itf, IID_##Itf, ::Core> {                                          \
    public:                                                                                           \
        static std::span<const automation::InterfaceEntry> interfaces()                               \
        {                                                                                             \
            static const automation::InterfaceEntry t[] = {                                           \
                automation::entry<Class, Itf>(IID_##Itf),                                             \
                automation::entry<Class, Itf>(IID_IDispatch),                                         \
                automation::entry<Class, ISupportErrorInfo>(IID_ISupportErrorInfo),                   \
            };                                                                                        \
            return t;                                                                                 \
        }                                                                                             \
    };
AL_NAME_CLASS(CGenre, IGenre, Genre)
AL_NAME_CLASS(CAlbum, IAlbum, Album)
AL_NAME_CLASS(CArtist, IArtist, Artist)
AL_NAME_CLASS(CPlayList, IPlayList, PlayList)
#undef AL_NAME_CLASS

class CDetail : public CursorClass<IDetail, IID_IDetail, ::Detail> {
public:
    static std::span<const automation::InterfaceEntry> interfaces();

    HRESULT InsertToPlayList(BSTR PlayList) override;
    HRESULT RemoveFromPlayList(BSTR PlayList) override;
#define AL_DETAIL_TEXT_PROPERTY(name, id)      \
    HRESULT get_##name(BSTR* pVal) override;   \
    HRESULT put_##name(BSTR newVal) override;
#define AL_DETAIL_LONG_PROPERTY(name, id)      \
    HRESULT get_##name(LONG* pVal) override;   \
    HRESULT put_##name(LONG newVal) override;
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY
};

// The library object. At construction it sets up its connection point, lets
// the core reset the query objects, initialises the runtime for the calling
// thread and creates, by class identity through the registry, its Artist,
// Album, Genre, Detail and PlayList objects and the media-information
// component, in that order; a creation that fails leaves that reference
// empty. Each track an import of this object inserts fires InsertRecord
// (dispid 1) to the connected sinks in list order.
class CAudioLibrary2 : public automation::DispatchImpl<IAudioLibrary2, IID_IAudioLibrary2>,
                       public automation::ConnectionPointContainerImpl,
                       public automation::SupportErrorInfoImpl<IID_IAudioLibrary2>,
                       public automation::ObjectBase {
public:
    CAudioLibrary2();
    static std::span<const automation::InterfaceEntry> interfaces();
    HRESULT finalConstruct();
    void finalRelease();

    HRESULT DBOpen(BSTR FileName) override;
    HRESULT DBClose() override;
    HRESULT DBCommit() override;
    HRESULT DBRollback() override;
    HRESULT InsertFromFile(BSTR FileName, VARIANT_BOOL* pVal) override;
    HRESULT InsertFromFolder(BSTR FolderName, VARIANT_BOOL SubFolder, LONG* pVal) override;
    HRESULT get_Artist(IArtist** pVal) override;
    HRESULT get_Album(IAlbum** pVal) override;
    HRESULT get_Genre(IGenre** pVal) override;
    HRESULT get_Detail(IDetail** pVal) override;
    HRESULT get_PlayList(IPlayList** pVal) override;

private:
    std::unique_ptr<IMediaTagReader> createObjects();

    automation::ConnectionPoint events_;
    automation::ComPtr<IArtist> artist_;
    automation::ComPtr<IAlbum> album_;
    automation::ComPtr<IGenre> genre_;
    automation::ComPtr<IDetail> detail_;
    automation::ComPtr<IPlayList> playList_;
    std::unique_ptr<AudioLibrary2> core_;
    bool threadInitialised_ = false;
    std::thread::id thread_;
};

}  // namespace audiolibrary2
