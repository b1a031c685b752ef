// The shared object of the media-information component: the class over the
// TagLib reader, its type library, its registration script and the module
// entry points.
#include "automation/mediatagcomponent.h"

#include "mediatag/taglibreader.h"
#include "platform/automation/dispatch_impl.h"
#include "platform/automation/module_exports.h"
#include "platform/automation/object.h"

namespace tagcomponent {
namespace {

using namespace automation;

// Each object has its own reader_, so a file loaded through one object does not affect what
// another reports. Calls go straight to that reader, and the getters describe whatever it
// currently holds.
class CMediaTagReader : public DispatchImpl<IMediaTagReader, IID_IMediaTagReader>,
                        public SupportErrorInfoImpl<IID_IMediaTagReader>,
                        public ObjectBase {
public:
    static std::span<const InterfaceEntry> interfaces()
    {
        // IDispatch is served by the IMediaTagReader pointer, which derives from it. Static
        // storage keeps the returned span valid after the call.
        static const InterfaceEntry t[] = {
            entry<CMediaTagReader, IMediaTagReader>(IID_IMediaTagReader),
            entry<CMediaTagReader, IMediaTagReader>(IID_IDispatch),
            entry<CMediaTagReader, ISupportErrorInfo>(IID_ISupportErrorInfo),
        };
        return t;
    }

    HRESULT LoadFile(BSTR fileName) override
    {
        // The view is copied into a string of its own, so the caller may free fileName as soon as
        // the method returns.
        reader_.LoadFile(std::u16string(bstrView(fileName)));
        return S_OK;
    }
    HRESULT IsSupportedFile(BSTR fileName, VARIANT_BOOL* pVal) override
    {
        // Checked before the reader is asked, whereas the getters below read first and check the
        // pointer in their helper.
        if (!pVal) return E_POINTER;
        *pVal = reader_.IsSupportedFile(std::u16string(bstrView(fileName))) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The overloads need no separate names for LONG and SHORT, because number takes its target
    // type from the out pointer.
    HRESULT GetFrequency(LONG* p) override { return number(p, reader_.GetFrequency()); }
    HRESULT GetBitrate(LONG* p) override { return number(p, reader_.GetBitrate()); }
    HRESULT GetDuration(LONG* p) override { return number(p, reader_.GetDuration()); }
    HRESULT GetSize(LONG* p) override { return number(p, reader_.GetSize()); }
    HRESULT GetSamples(LONG* p) override { return number(p, reader_.GetSamples()); }
    HRESULT GetChannels(LONG* p) override { return number(p, reader_.GetChannels()); }
    HRESULT GetBitsPerSample(LONG* p) override { return number(p, reader_.GetBitsPerSample()); }
    HRESULT GetFormatTag(LONG* p) override { return number(p, reader_.GetFormatTag()); }
    HRESULT GetFormatString(BSTR* p) override { return text(p, reader_.GetFormatString()); }
    HRESULT GetAudioType(SHORT* p) override { return number(p, reader_.GetAudioType()); }
    HRESULT Configure(LONG value) override
    {
        reader_.Configure(value);
        return S_OK;
    }
    HRESULT GetAlbum(BSTR* p) override { return text(p, reader_.GetAlbum()); }
    HRESULT GetArtist(BSTR* p) override { return text(p, reader_.GetArtist()); }
    HRESULT GetComments(BSTR* p) override { return text(p, reader_.GetComments()); }
    HRESULT GetCopyright(BSTR* p) override { return text(p, reader_.GetCopyright()); }
    HRESULT GetGenreNumber(SHORT* p) override { return number(p, reader_.GetGenreNumber()); }
    HRESULT GetTitle(BSTR* p) override { return text(p, reader_.GetTitle()); }
    HRESULT GetYear(LONG* p) override { return number(p, reader_.GetYear()); }
    HRESULT GetURL(BSTR* p) override { return text(p, reader_.GetURL()); }
    HRESULT GetTrackNumber(SHORT* p) override { return number(p, reader_.GetTrackNumber()); }
    HRESULT GetEncodedBy(BSTR* p) override { return text(p, reader_.GetEncodedBy()); }
    HRESULT GetComposer(BSTR* p) override { return text(p, reader_.GetComposer()); }
    HRESULT GetOriginalArtist(BSTR* p) override { return text(p, reader_.GetOriginalArtist()); }

private:
    // T is deduced from the pointer and the value is cast to it, so a GetYear result is stored as
    // LONG and a GetTrackNumber result as SHORT. A null pointer gives E_POINTER and nothing is
    // written.
    template <class T, class V>
    static HRESULT number(T* out, V v)
    {
        if (!out) return E_POINTER;
        *out = static_cast<T>(v);
        return S_OK;
    }
    // Allocates a new BSTR on each call, and ownership passes to the caller, who frees it with
    // SysFreeString.
    static HRESULT text(BSTR* out, const std::u16string& v)
    {
        if (!out) return E_POINTER;
        *out = allocBstr(v);
        return S_OK;
    }

    // Holds the state between calls: LoadFile changes it and the getters only read from it, so a
    // caller loads first and asks afterwards.
    TagLibReader reader_;
};

// Builds the description by hand, so it has to agree with the class above in names, order and
// types: LONG is VT_I4, SHORT is VT_I2, BSTR is VT_BSTR and VARIANT_BOOL is VT_BOOL. A wrong type
// would make callers that rely on the description use a variable of the wrong size.
TypeLibInfo typeLibrary()
{
    constexpr USHORT in = PARAMFLAG_FIN;
    // An out parameter marked as the return value is what lets script callers write the call as an
    // expression instead of passing a variable.
    constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // Numbers are given in the order the members are added: LoadFile gets 1, IsSupportedFile 2,
    // GetFrequency 3, and so on to GetOriginalArtist with 25. Inserting or moving a member shifts
    // all later numbers and breaks callers that stored them, so new members belong at the end.
    DISPID next = 1;
    // Captures next by reference, so each use advances the shared counter. The help text is
    // derived from the name, giving "method GetYear" for GetYear.
    auto method = [&](const char16_t* name, std::vector<ParamInfo> params) {
        return MemberInfo{next++, INVOKE_FUNC, name, std::u16string(u"method ") + name, std::move(params)};
    };
    auto getter = [&](const char16_t* name, VARTYPE vt) { return method(name, {{u"pVal", vt, ret}}); };

    InterfaceInfo itf;
    itf.name = u"IMediaTagReader";
    itf.iid = IID_IMediaTagReader;
    itf.help = u"IMediaTagReader Interface";
    itf.kind = TKIND_INTERFACE;
    // Dual means that callers may use either the method table or IDispatch::Invoke, and the OLE
    // automation flag promises that only Automation types appear in the signatures.
    itf.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    itf.parent = IID_IDispatch;
    itf.members.push_back(method(u"LoadFile", {{u"fileName", VT_BSTR, in}}));
    itf.members.push_back(method(u"IsSupportedFile", {{u"fileName", VT_BSTR, in}, {u"pVal", VT_BOOL, ret}}));
    // The loop takes dispids 3 to 10, so the order of the names in the list matters as much as the
    // order of the statements.
    for (const char16_t* n : {u"GetFrequency", u"GetBitrate", u"GetDuration", u"GetSize", u"GetSamples",
                              u"GetChannels", u"GetBitsPerSample", u"GetFormatTag"})
        itf.members.push_back(getter(n, VT_I4));
    itf.members.push_back(getter(u"GetFormatString", VT_BSTR));
    itf.members.push_back(getter(u"GetAudioType", VT_I2));
    // Takes a value and returns none, so it is built with method rather than getter; it still uses
    // up dispid 13.
    itf.members.push_back(method(u"Configure", {{u"value", VT_I4, in}}));
    for (const char16_t* n : {u"GetAlbum", u"GetArtist", u"GetComments", u"GetCopyright"})
        itf.members.push_back(getter(n, VT_BSTR));
    itf.members.push_back(getter(u"GetGenreNumber", VT_I2));
    itf.members.push_back(getter(u"GetTitle", VT_BSTR));
    itf.members.push_back(getter(u"GetYear", VT_I4));
    itf.members.push_back(getter(u"GetURL", VT_BSTR));
    itf.members.push_back(getter(u"GetTrackNumber", VT_I2));
    for (const char16_t* n : {u"GetEncodedBy", u"GetComposer", u"GetOriginalArtist"})
        itf.members.push_back(getter(n, VT_BSTR));

    CoclassInfo cls;
    cls.name = u"MediaTagReader";
    cls.clsid = CLSID_MediaTagReader;
    cls.help = u"MediaTagReader Class";
    // The default flag names the interface a client gets when it asks for the class without
    // choosing one.
    cls.interfaces = {{IID_IMediaTagReader, IMPLTYPEFLAG_FDEFAULT}};

    TypeLibInfo lib;
    lib.name = u"TarnMEDIATAGLib";
    lib.libid = LIBID_TarnMEDIATAGLib;
    lib.help = u"TarnMediaTag 1.0 Type Library";
    lib.major = 1;
    lib.minor = 0;
    // Copies itf as it stands, so this has to follow the last push_back.
    lib.interfaces = {itf};
    lib.coclasses = {cls};
    return lib;
}

// The versioned ProgID and the version-independent one both lead to the same CLSID, and CurVer
// points from the second to the first. Classes\CLSID is shared by every registered class, hence
// keep there and replace only on this class's own key. ThreadingModel both lets the object be
// created directly in either kind of apartment.
const char* const kRegistrationScript = R"(key Classes\TarnMediaTag.MediaTagReader.1 = "MediaTagReader Class"
key Classes\TarnMediaTag.MediaTagReader.1\CLSID = %CLSID%
key Classes\TarnMediaTag.MediaTagReader = "MediaTagReader Class"
key Classes\TarnMediaTag.MediaTagReader\CLSID = %CLSID%
key Classes\TarnMediaTag.MediaTagReader\CurVer = TarnMediaTag.MediaTagReader.1
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "MediaTagReader Class"
key Classes\CLSID\%CLSID%\ProgID = TarnMediaTag.MediaTagReader.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = TarnMediaTag.MediaTagReader
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
key Classes\CLSID\%CLSID%\TypeLib = %LIBID%
)";

// The descriptor refers to the other tables by address, so all of them are static and outlive the
// call.
const ModuleDesc& moduleDesc()
{
    static const TypeLibInfo lib = typeLibrary();
    // The number 101 ties the class to its script in the next table; change both together.
    static const ClassEntry classes[] = {
        {&CLSID_MediaTagReader, &ClassFactory<CMediaTagReader>::getClassObject, 101}};
    static const ScriptResource scripts[] = {{101, kRegistrationScript}};
    // Supplies the text that stands in for %LIBID% in the script, formatted from the same constant
    // the type library uses.
    static const ModuleDesc desc{&lib, classes, scripts, {{"LIBID", formatGuid(LIBID_TarnMEDIATAGLib)}}};
    return desc;
}

// A static object ties the module's setup to the loading and unloading of the shared object. The
// descriptor's statics are first built inside this constructor, finish before it does and are
// therefore destroyed after the destructor has run, so term() can still use them.
struct ModuleSetup {
    ModuleSetup() { thisModule().init(moduleDesc()); }
    ~ModuleSetup() { thisModule().term(); }
} setup;

}  // namespace
}  // namespace tagcomponent

// Placed outside the namespaces, after everything the module offers has been defined.
AUTOMATION_MODULE_ENTRY_POINTS
