// The dual interfaces of the library objects, their identities and those of
// the classes and the type library.
//
// Each interface's methods after IDispatch stand in the order of the type
// library (typelibrary.cpp), get before put: callers that bind early reach a
// member by its slot, so neither order may change. Every method returns S_OK;
// an out value is left alone when the library is closed and the member has
// nothing to say then. Interface pointers returned carry one reference.
#pragma once

#include "platform/automation/interfaces.h"

extern const GUID LIBID_TarnAUDIOLIBRARY2Lib;

extern const IID IID_IAudioLibrary2;
extern const IID IID_IGenre;
extern const IID IID_IAlbum;
extern const IID IID_IArtist;
extern const IID IID_IDetail;
extern const IID IID_IPlayList;
extern const IID DIID__IAudioLibrary2Events;

extern const CLSID CLSID_AudioLibrary2;
extern const CLSID CLSID_Genre;
extern const CLSID CLSID_Album;
extern const CLSID CLSID_Artist;
extern const CLSID CLSID_Detail;
extern const CLSID CLSID_PlayList;

// The fourteen members every cursor interface begins with (dispids 1 to 14).
struct ICursorMembers : IDispatch {
    virtual HRESULT Query(BSTR SQLString) = 0;
    virtual HRESULT Requery() = 0;
    virtual HRESULT Insert() = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT Delete() = 0;
    virtual HRESULT First() = 0;
    virtual HRESULT Last() = 0;
    virtual HRESULT Next() = 0;
    virtual HRESULT Prev() = 0;
    virtual HRESULT IsFirst(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT IsLast(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT GetRecordCount(LONG* pVal) = 0;
    virtual HRESULT GetCurrentId(LONG* currentId) = 0;
    virtual HRESULT SetCurrentId(LONG currentId) = 0;
};

// The four name interfaces: the common members, then Name (dispid 30).
struct INameMembers : ICursorMembers {
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT put_Name(BSTR newVal) = 0;
};

// Distinct types with the same layout, so each class answers its own identity.
struct IGenre : INameMembers {};
struct IAlbum : INameMembers {};
struct IArtist : INameMembers {};
struct IPlayList : INameMembers {};

struct IDetail : ICursorMembers {
    virtual HRESULT InsertToPlayList(BSTR PlayList) = 0;    // 20
    virtual HRESULT RemoveFromPlayList(BSTR PlayList) = 0;  // 21
#define AL_DETAIL_TEXT_PROPERTY(name, id)             \
    virtual HRESULT get_##name(BSTR* pVal) = 0;     \
    virtual HRESULT put_##name(BSTR newVal) = 0;
#define AL_DETAIL_LONG_PROPERTY(name, id)             \
    virtual HRESULT get_##name(LONG* pVal) = 0;     \
    virtual HRESULT put_##name(LONG newVal) = 0;
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY
};

struct IAudioLibrary2 : IDispatch {
    virtual HRESULT DBOpen(BSTR FileName) = 0;                                          // 1
    virtual HRESULT DBClose() = 0;                                                      // 2
    virtual HRESULT DBCommit() = 0;                                                     // 3
    virtual HRESULT DBRollback() = 0;                                                   // 4
    virtual HRESULT InsertFromFile(BSTR FileName, VARIANT_BOOL* pVal) = 0;              // 10
    virtual HRESULT InsertFromFolder(BSTR FolderName, VARIANT_BOOL SubFolder, LONG* pVal) = 0;  // 11
    virtual HRESULT get_Artist(IArtist** pVal) = 0;                                     // 21
    virtual HRESULT get_Album(IAlbum** pVal) = 0;                                       // 22
    virtual HRESULT get_Genre(IGenre** pVal) = 0;                                       // 23
    virtual HRESULT get_Detail(IDetail** pVal) = 0;                                     // 24
    virtual HRESULT get_PlayList(IPlayList** pVal) = 0;                                 // 25
};
