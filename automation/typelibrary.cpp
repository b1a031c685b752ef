// The identities, the type library and the registration scripts of the
// library objects, and the module description that serves them.
#include "automation/typelibrary.h"

#include "automation/classes.h"
#include "automation/interfaces.h"


namespace audiolibrary2 {

using namespace automation;

namespace {

// Direction flags of the parameters. The ret pair marks a pointer that the method fills and that
// automation clients see as the result of the call rather than as an argument.
constexpr USHORT in = PARAMFLAG_FIN;
constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
// Dual means that a client can call through the table of methods or through IDispatch::Invoke; the
// other two flags declare automation-compatible types and the descent from IDispatch.
constexpr WORD dualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

// Describes an ordinary call. The help text is built from the name, so Query gets "method Query";
// params is taken by value so that a temporary list can be moved into the result.
MemberInfo method(DISPID id, const char16_t* name, std::vector<ParamInfo> params = {})
{
    return MemberInfo{id, INVOKE_FUNC, name, std::u16string(u"method ") + name, std::move(params)};
}
// Describes reading a property through one pVal result. For a property that returns an object, iid
// names the interface behind the VT_DISPATCH; plain values leave it at GUID_NULL.
MemberInfo getter(DISPID id, const char16_t* name, VARTYPE vt, const IID& iid = GUID_NULL)
{
    return MemberInfo{id, INVOKE_PROPERTYGET, name, std::u16string(u"property ") + name, {{u"pVal", vt, ret, iid}}};
}
// Describes writing a property. It takes the same DISPID as the matching getter, and the invoke
// kind tells the two apart.
MemberInfo putter(DISPID id, const char16_t* name, VARTYPE vt)
{
    return MemberInfo{id, INVOKE_PROPERTYPUT, name, std::u16string(u"property ") + name, {{u"newVal", vt, in}}};
}

// Fills in what the dual interfaces share and leaves the member list empty for the caller to set.
InterfaceInfo dual(const char16_t* name, const IID& iid)
{
    InterfaceInfo itf;
    itf.name = name;
    itf.iid = iid;
    itf.help = std::u16string(name) + u" Interface";
    itf.kind = TKIND_INTERFACE;
    itf.flags = dualFlags;
    itf.parent = IID_IDispatch;
    return itf;
}

// The record-cursor operations that the detail and the four name interfaces begin with. They take
// DISPIDs 1 to 14, so members added by a caller must use other numbers. Late-bound clients may
// keep these numbers, so an existing one must not change.
std::vector<MemberInfo> cursorMembers()
{
    return {
        method(1, u"Query", {{u"SQLString", VT_BSTR, in}}),
        method(2, u"Requery"),
        method(3, u"Insert"),
        method(4, u"Update"),
        method(5, u"Delete"),
        method(6, u"First"),
        method(7, u"Last"),
        method(8, u"Next"),
        method(9, u"Prev"),
        method(10, u"IsFirst", {{u"pVal", VT_BOOL, ret}}),
        method(11, u"IsLast", {{u"pVal", VT_BOOL, ret}}),
        method(12, u"GetRecordCount", {{u"pVal", VT_I4, ret}}),
        method(13, u"GetCurrentId", {{u"currentId", VT_I4, ret}}),
        method(14, u"SetCurrentId", {{u"currentId", VT_I4, in}}),
    };
}

// Builds IGenre, IAlbum, IArtist and IPlayList, which differ only in name and IID: the cursor
// followed by a Name property that is read and written under DISPID 30.
InterfaceInfo nameInterface(const char16_t* name, const IID& iid)
{
    InterfaceInfo itf = dual(name, iid);
    itf.members = cursorMembers();
    itf.members.push_back(getter(30, u"Name", VT_BSTR));
    itf.members.push_back(putter(30, u"Name", VT_BSTR));
    return itf;
}

// Adds the two playlist operations (20 and 21) and the track's field properties to the cursor.
InterfaceInfo detailInterface()
{
    InterfaceInfo itf = dual(u"IDetail", IID_IDetail);
    itf.members = cursorMembers();
    itf.members.push_back(method(20, u"InsertToPlayList", {{u"PlayList", VT_BSTR, in}}));
    itf.members.push_back(method(21, u"RemoveFromPlayList", {{u"PlayList", VT_BSTR, in}}));
// Each use adds a getter and a putter under one id; u## #name turns a name such as Title into the
// literal u"Title". The macros are undefined after the include, so the same list can be expanded
// differently elsewhere.
#define AL_DETAIL_TEXT_PROPERTY(name, id)                           \
    itf.members.push_back(getter(id, u## #name, VT_BSTR)); \
    itf.members.push_back(putter(id, u## #name, VT_BSTR));
#define AL_DETAIL_LONG_PROPERTY(name, id)                         \
    itf.members.push_back(getter(id, u## #name, VT_I4)); \
    itf.members.push_back(putter(id, u## #name, VT_I4));
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY
    return itf;
}

// The five object properties have getters and no putters, so a client can fetch the library's
// Artist or Detail object but not replace it. Each getter carries the IID of the object's own
// interface.
InterfaceInfo libraryInterface()
{
    InterfaceInfo itf = dual(u"IAudioLibrary2", IID_IAudioLibrary2);
    itf.members = {
        method(1, u"DBOpen", {{u"FileName", VT_BSTR, in}}),
        method(2, u"DBClose"),
        method(3, u"DBCommit"),
        method(4, u"DBRollback"),
        method(10, u"InsertFromFile", {{u"FileName", VT_BSTR, in}, {u"pVal", VT_BOOL, ret}}),
        method(11, u"InsertFromFolder", {{u"FolderName", VT_BSTR, in}, {u"SubFolder", VT_BOOL, in}, {u"pVal", VT_I4, ret}}),
        getter(21, u"Artist", VT_DISPATCH, IID_IArtist),
        getter(22, u"Album", VT_DISPATCH, IID_IAlbum),
        getter(23, u"Genre", VT_DISPATCH, IID_IGenre),
        getter(24, u"Detail", VT_DISPATCH, IID_IDetail),
        getter(25, u"PlayList", VT_DISPATCH, IID_IPlayList),
    };
    return itf;
}

// Ties a class name and CLSID to its interfaces; the ImplInfo flags say which one is the default
// and which is a source of events.
CoclassInfo coclass(const char16_t* name, const CLSID& clsid, std::vector<ImplInfo> interfaces)
{
    CoclassInfo c;
    c.name = name;
    c.clsid = clsid;
    c.help = std::u16string(name) + u" Class";
    c.interfaces = std::move(interfaces);
    return c;
}

// Template in which %CLSID%, %MODULE% and %LIBID% are replaced. The versioned ProgID and the
// version-independent one lead to the same CLSID, and CurVer leads from the second to the first.
// The raw string starts right after the parenthesis, so there is no blank first line and
// backslashes need no doubling.
const char* const kAudioLibrary2Script = R"(key Classes\TarnAudioLibrary2.AudioLibrary2.2 = "TarnAudioLibrary2 Class"
key Classes\TarnAudioLibrary2.AudioLibrary2.2\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.AudioLibrary2 = "TarnAudioLibrary2 Class"
key Classes\TarnAudioLibrary2.AudioLibrary2\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.AudioLibrary2\CurVer = TarnAudioLibrary2.AudioLibrary2.2
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "TarnAudioLibrary2 Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.AudioLibrary2.2
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.AudioLibrary2
key Classes\CLSID\%CLSID%\Programmable
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = Apartment
key Classes\CLSID\%CLSID%\TypeLib = %LIBID%
)";

// Next to the library's script this one has no CurVer, Programmable or TypeLib entry, so %LIBID%
// does not occur in it, and its threading model is both, not Apartment. The four scripts below
// follow the same pattern with their own class names.
const char* const kGenreScript = R"(key Classes\TarnAudioLibrary2.Genre.1 = "Genre Class"
key Classes\TarnAudioLibrary2.Genre.1\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.Genre = "Genre Class"
key Classes\TarnAudioLibrary2.Genre\CLSID = %CLSID%
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Genre Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.Genre.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.Genre
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
)";

const char* const kAlbumScript = R"(key Classes\TarnAudioLibrary2.Album.1 = "Album Class"
key Classes\TarnAudioLibrary2.Album.1\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.Album = "Album Class"
key Classes\TarnAudioLibrary2.Album\CLSID = %CLSID%
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Album Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.Album.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.Album
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
)";

const char* const kDetailScript = R"(key Classes\TarnAudioLibrary2.Detail.1 = "Detail Class"
key Classes\TarnAudioLibrary2.Detail.1\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.Detail = "Detail Class"
key Classes\TarnAudioLibrary2.Detail\CLSID = %CLSID%
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Detail Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.Detail.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.Detail
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
)";

const char* const kArtistScript = R"(key Classes\TarnAudioLibrary2.Artist.1 = "Artist Class"
key Classes\TarnAudioLibrary2.Artist.1\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.Artist = "Artist Class"
key Classes\TarnAudioLibrary2.Artist\CLSID = %CLSID%
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Artist Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.Artist.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.Artist
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
)";

const char* const kPlayListScript = R"(key Classes\TarnAudioLibrary2.PlayList.1 = "PlayList Class"
key Classes\TarnAudioLibrary2.PlayList.1\CLSID = %CLSID%
key Classes\TarnAudioLibrary2.PlayList = "PlayList Class"
key Classes\TarnAudioLibrary2.PlayList\CLSID = %CLSID%
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "PlayList Class"
key Classes\CLSID\%CLSID%\ProgID = TarnAudioLibrary2.PlayList.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnAudioLibrary2.PlayList
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
)";

}  // namespace

// Builds the whole description by value on each call; moduleDesc keeps one copy for the module.
TypeLibInfo typeLibrary()
{
    InterfaceInfo events;
    events.name = u"_IAudioLibrary2Events";
    events.iid = DIID__IAudioLibrary2Events;
    events.help = u"_IAudioLibrary2Events Interface";
    // A pure dispatch interface without the dual flags: the client implements it, and the events
    // arrive through Invoke.
    events.kind = TKIND_DISPATCH;
    events.parent = IID_IDispatch;
    events.members = {method(1, u"InsertRecord")};

    TypeLibInfo lib;
    lib.name = u"TarnAUDIOLIBRARY2Lib";
    lib.libid = LIBID_TarnAUDIOLIBRARY2Lib;
    lib.help = u"TarnAudioLibrary 2.0 Type Library";
    lib.major = 2;
    lib.minor = 0;
    lib.interfaces = {libraryInterface(),
                      nameInterface(u"IGenre", IID_IGenre),
                      nameInterface(u"IAlbum", IID_IAlbum),
                      nameInterface(u"IArtist", IID_IArtist),
                      detailInterface(),
                      nameInterface(u"IPlayList", IID_IPlayList),
                      events};
    // FDEFAULT with FSOURCE marks the events as the default outgoing interface of AudioLibrary2,
    // beside its default incoming one. The other classes have a single interface and raise no
    // declared events.
    lib.coclasses = {
        coclass(u"AudioLibrary2", CLSID_AudioLibrary2,
                {{IID_IAudioLibrary2, IMPLTYPEFLAG_FDEFAULT},
                 {DIID__IAudioLibrary2Events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}),
        coclass(u"Genre", CLSID_Genre, {{IID_IGenre, IMPLTYPEFLAG_FDEFAULT}}),
        coclass(u"Album", CLSID_Album, {{IID_IAlbum, IMPLTYPEFLAG_FDEFAULT}}),
        coclass(u"Detail", CLSID_Detail, {{IID_IDetail, IMPLTYPEFLAG_FDEFAULT}}),
        coclass(u"Artist", CLSID_Artist, {{IID_IArtist, IMPLTYPEFLAG_FDEFAULT}}),
        coclass(u"PlayList", CLSID_PlayList, {{IID_IPlayList, IMPLTYPEFLAG_FDEFAULT}}),
    };
    return lib;
}

// Function-local statics are built on the first call, which the module's setup object makes in its
// constructor. They are therefore complete before that object is, and are destroyed after its
// destructor has called term().
const ModuleDesc& moduleDesc()
{
    static const TypeLibInfo lib = typeLibrary();
    // The last column is the resource id of the class's registration script and must match an
    // entry in scripts below: Genre has 103, which is kGenreScript.
    static const ClassEntry classes[] = {
        {&CLSID_AudioLibrary2, &ClassFactory<CAudioLibrary2>::getClassObject, 101},
        {&CLSID_Genre, &ClassFactory<CGenre>::getClassObject, 103},
        {&CLSID_Album, &ClassFactory<CAlbum>::getClassObject, 105},
        {&CLSID_Detail, &ClassFactory<CDetail>::getClassObject, 107},
        {&CLSID_Artist, &ClassFactory<CArtist>::getClassObject, 109},
        {&CLSID_PlayList, &ClassFactory<CPlayList>::getClassObject, 111},
    };
    static const ScriptResource scripts[] = {
        {101, kAudioLibrary2Script}, {103, kGenreScript},  {105, kAlbumScript},
        {107, kDetailScript},        {109, kArtistScript}, {111, kPlayListScript},
    };
    // The desc object refers to lib by address, so lib has to be static as well. The LIBID pair
    // supplies the text for %LIBID%.
    static const ModuleDesc desc{&lib, classes, scripts, {{"LIBID", formatGuid(LIBID_TarnAUDIOLIBRARY2Lib)}}};
    return desc;
}

}  // namespace audiolibrary2
