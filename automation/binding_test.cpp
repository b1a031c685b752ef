// The library objects as a client sees them: through the registry, the
// runtime's creation by name or identity, dispatch by name and by dispid, and
// the interfaces' tables of methods.
//
// The module is loaded once per process and its library state is module-wide,
// so every test opens its own database file and closes it before it ends.
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automation/interfaces.h"
#include "automation/mediatagcomponent.h"
#include "automation/register.h"
#include "platform/automation/module_exports.h"
#include "platform/automation/object.h"
#include "platform/automation/registry.h"
#include "platform/automation/runtime.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

using namespace automation;

namespace {

const std::string kLibraryModule = AL_LIBRARY_MODULE;
const std::string kMediaTagModule = AL_MEDIATAG_MODULE;
const std::string kSamples = AL_SAMPLES_DIR;

// One registry for the whole process: the module stays loaded, and what it
// once read must stay valid.
struct RegistryEnvironment : ::testing::Environment {
    // Holds the registry file. The environment object, and this folder with it, lives until
    // googletest has run the tests.
    testing_support::TempDir dir;
    // The variable has to name the temporary registry before anything is registered, as the
    // registrations below and every later readTree go through it.
    void SetUp() override
    {
        ::setenv("AUDIOLIB_REGISTRY", dir.file("registry").c_str(), 1);
        std::ostringstream out;
        ASSERT_EQ(audiolibrary2::registerLibraryComponents(audiolibrary2::componentDirectory(), false, out), 0)
            << out.str();
        // The text pins the order as well: the media tag module first, then the library module,
        // then the location of the C interface.
        ASSERT_EQ(out.str(), "registered " + kMediaTagModule + "\nregistered " + kLibraryModule + "\nregistered " +
                                 audiolibrary2::automationLibraryPath(audiolibrary2::componentDirectory()) +
                                 " (the C interface for other languages)\n");
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
};
// The initialiser runs before main, which is how the environment gets in ahead of the tests.
// Googletest takes ownership of the object, so nothing here deletes it.
const auto* const registryEnvironment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

// Takes a fresh snapshot on each call, so comparing one from before a step with one from after it
// shows whatever the step changed. A failed read is recorded as a test failure and the tree is
// still returned.
RegistryTree readTree()
{
    RegistryTree tree;
    EXPECT_EQ(Registry().read(tree), S_OK);
    return tree;
}

// --- a late-bound client ----------------------------------------------------

struct Var {
    // Owned by this object: a string or an object reference in it is released by VariantClear in
    // the destructor. That is why copying is switched off and a value is handed on by moving.
    VARIANT v;
    Var() { VariantInit(&v); }
    Var(const Var&) = delete;
    ~Var() { VariantClear(&v); }
    static Var number(LONG n)
    {
        Var r;
        r.v.vt = VT_I4;
        r.v.lVal = n;
        return r;
    }
    // Takes the bits over and then empties the source, so that one of the two releases the value.
    // Without the reset, a vector of Vars that grows in invoke would free its strings twice.
    Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
};

// The arg overloads choose the VARIANT type from the C++ type of the argument, so a test writes
// plain values and the method receives VT_I4, VT_BOOL or VT_BSTR.
Var arg(LONG n) { return Var::number(n); }
Var arg(bool b)
{
    Var r;
    r.v.vt = VT_BOOL;
    // A true VARIANT_BOOL is -1, not 1, so the C++ value cannot be stored as it is.
    r.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}
Var arg(const std::string& s)
{
    Var r;
    r.v.vt = VT_BSTR;
    r.v.bstrVal = bstrFromUtf8(s);
    return r;
}
// Needed for string literals: without it a const char* would take the built-in conversion to bool
// before the one to std::string, and the method would get VT_BOOL true instead of the text.
Var arg(const char* s) { return arg(std::string(s)); }

// Holds one IDispatch reference and calls it as a script would: invoke looks the name up, invokeId
// packs the arguments and expects S_OK. call, prop and set choose the kind of call; text, number
// and object read a property or result and check its type as well.
class Obj {
public:
    Obj() = default;
    // Takes over a reference the caller already has and adds none, so whoever passes a borrowed
    // pointer must call AddRef first, as object does.
    explicit Obj(IDispatch* d) : d_(d, false) {}
    static Obj create(const char* name)
    {
        IDispatch* d = nullptr;
        std::u16string w = utf8ToUtf16(name);
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(w.c_str(), &clsid), S_OK) << name;
        // The module is found through the registry here, so this works only while the class is
        // registered; Unregistered makes use of that further down.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
                  S_OK)
            << name;
        return Obj(d);
    }
    IDispatch* get() const { return d_.get(); }

    // Asks the object on every call and keeps no table, so each use of a member by name also tests
    // that the name leads to a dispid.
    DISPID id(const std::string& name) const
    {
        std::u16string w = utf8ToUtf16(name);
        LPOLESTR names[1] = {w.data()};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << name;
        return id;
    }
    template <class... A>
    Var invoke(const std::string& name, WORD flags, A&&... a) const
    {
        // Keeps the converted arguments in the order they were written; the comma fold works from
        // left to right. invokeId turns them round.
        std::vector<Var> args;
        (args.push_back(arg(std::forward<A>(a))), ...);
        return invokeId(id(name), flags, std::move(args));
    }
    Var invokeId(DISPID id, WORD flags, std::vector<Var> args) const
    {
        std::vector<VARIANT> rg;
        // DISPPARAMS wants the last argument first: InsertFromFolder(path, true) is sent as {true,
        // path}. The entries are plain copies of the bits that args still owns, so args has to
        // outlive the call and rg must not be cleared.
        for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(it->v);
        // A property put has to name its value with this special dispid, so the call carries one
        // named argument. Reads and methods pass a null pointer and a count of 0.
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{rg.data(), flags & DISPATCH_PROPERTYPUT ? &put : nullptr, static_cast<UINT>(rg.size()),
                          flags & DISPATCH_PROPERTYPUT ? 1u : 0u};
        Var result;
        EXCEPINFO info{};
        UINT argErr = 0;
        HRESULT hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result.v, &info, &argErr);
        clearExcepInfo(&info);
        // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
        // After a failed call the test goes on with whatever the result holds.
        EXPECT_EQ(hr, S_OK) << "dispid " << id;
        return result;
    }
    template <class... A>
    Var call(const std::string& name, A&&... a) const { return invoke(name, DISPATCH_METHOD, std::forward<A>(a)...); }
    Var prop(const std::string& name) const { return invoke(name, DISPATCH_PROPERTYGET); }
    template <class A>
    void set(const std::string& name, A&& a) const { invoke(name, DISPATCH_PROPERTYPUT, std::forward<A>(a)); }

    std::string text(const std::string& name) const
    {
        Var v = prop(name);
        EXPECT_EQ(v.v.vt, VT_BSTR) << name;
        return bstrToUtf8(v.v.bstrVal);
    }
    // Reads a number from a method or a property by the form of its name: GetRecordCount starts
    // with Get and is called, Year does not and is read. A property whose name began with Get
    // would be called wrongly here.
    LONG number(const std::string& name) const
    {
        Var v = name.rfind("Get", 0) == 0 ? call(name) : prop(name);
        EXPECT_EQ(v.v.vt, VT_I4) << name;
        return v.v.lVal;
    }
    Obj object(const std::string& name) const
    {
        Var v = prop(name);
        EXPECT_EQ(v.v.vt, VT_DISPATCH) << name;
        IDispatch* d = v.v.pdispVal;
        // The variant gives back its own reference when it goes out of scope, so the Obj needs one
        // for itself. A property that holds a null pointer gives an empty Obj.
        if (d) d->AddRef();
        return Obj(d);
    }

private:
    ComPtr<IDispatch> d_;
};

// A library object on a fresh database, closed at the end of the test.
struct OpenLibrary {
    // Declared before lib and therefore destroyed after it: the database is closed and the library
    // object let go before the folder under them is deleted.
    testing_support::TempDir dir;
    Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    OpenLibrary() { lib.call("DBOpen", dir.file("library.db")); }
    ~OpenLibrary()
    {
        // The rollback comes before the close, so that a test's uncommitted work is ended
        // explicitly and does not depend on what closing does with it.
        lib.call("DBRollback");
        lib.call("DBClose");
    }
};

// Reads one property over as many records as the selection counts, starting wherever the cursor
// stands. The cursor must therefore be on the first record when this is called, and it has moved
// off it afterwards: reading a second column takes a call of First in between.
std::vector<std::string> column(const Obj& cursor, const std::string& property)
{
    std::vector<std::string> out;
    LONG n = cursor.number("GetRecordCount");
    for (LONG k = 0; k < n; ++k) {
        out.push_back(cursor.text(property));
        cursor.call("Next");
    }
    return out;
}

// --- registration -----------------------------------------------------------

struct ClassRow {
    const char* name;
    const CLSID* clsid;
    // The name with its version, such as TarnAudioLibrary2.Genre.1. expectedKeys builds the one
    // without a version from name.
    const char* progId;
    const char* threading;
    const char* description;
};
const ClassRow kClasses[] = {
    {"AudioLibrary2", &CLSID_AudioLibrary2, "TarnAudioLibrary2.AudioLibrary2.2", "Apartment", "TarnAudioLibrary2 Class"},
    {"Genre", &CLSID_Genre, "TarnAudioLibrary2.Genre.1", "both", "Genre Class"},
    {"Album", &CLSID_Album, "TarnAudioLibrary2.Album.1", "both", "Album Class"},
    {"Detail", &CLSID_Detail, "TarnAudioLibrary2.Detail.1", "both", "Detail Class"},
    {"Artist", &CLSID_Artist, "TarnAudioLibrary2.Artist.1", "both", "Artist Class"},
    {"PlayList", &CLSID_PlayList, "TarnAudioLibrary2.PlayList.1", "both", "PlayList Class"},
};

// Every key and value below path, one line each.
void dump(const RegistryTree& tree, const std::string& path, std::set<std::string>& out)
{
    // The key gets a line of its own, so a key without any value shows up too. A default value has
    // an empty name and prints as "[] = Genre Class". Since the result goes into a set, several
    // subtrees can be gathered into one.
    out.insert(path);
    for (const std::string& name : tree.valueNames(path)) out.insert(path + " [" + name + "] = " + *tree.value(path, name));
    for (const std::string& sub : tree.subkeys(path)) dump(tree, path + "\\" + sub, out);
}

// Gives the full set of lines for one class: its versioned name, its versionless name and its
// class id, which refer to each other. The test compares whole sets, so a key too many fails just
// as a missing one does.
std::set<std::string> expectedKeys(const ClassRow& c)
{
    const std::string clsid = formatGuid(*c.clsid);
    const std::string versionless = std::string("TarnAudioLibrary2.") + c.name;
    const std::string progKey = std::string("Classes\\") + c.progId;
    const std::string freeKey = "Classes\\" + versionless;
    const std::string classKey = "Classes\\CLSID\\" + clsid;
    std::set<std::string> e = {
        progKey, progKey + " [] = " + c.description, progKey + "\\CLSID", progKey + "\\CLSID [] = " + clsid,
        freeKey, freeKey + " [] = " + c.description, freeKey + "\\CLSID", freeKey + "\\CLSID [] = " + clsid,
        classKey, classKey + " [] = " + c.description,
        classKey + "\\ProgID", classKey + "\\ProgID [] = " + c.progId,
        classKey + "\\VersionIndependentProgID", classKey + "\\VersionIndependentProgID [] = " + versionless,
        classKey + "\\InprocServer32", classKey + "\\InprocServer32 [] = " + kLibraryModule,
        classKey + "\\InprocServer32 [ThreadingModel] = " + c.threading,
    };
    // Of the classes in the table, the library object alone has a current version key, the
    // Programmable mark and a link to the type library.
    if (std::string(c.name) == "AudioLibrary2") {
        e.insert({freeKey + "\\CurVer", freeKey + "\\CurVer [] = " + c.progId, classKey + "\\Programmable",
                  classKey + "\\TypeLib", classKey + "\\TypeLib [] = " + formatGuid(LIBID_TarnAUDIOLIBRARY2Lib)});
    }
    return e;
}

TEST(Registration, KeysAndValuesAreExactlyTheClassTables)
{
    RegistryTree tree = readTree();
    for (const ClassRow& c : kClasses) {
        std::set<std::string> got;
        // The three subtrees lie in different places of the registry, two names and one class id,
        // and are merged because expectedKeys describes them together.
        dump(tree, std::string("Classes\\") + c.progId, got);
        dump(tree, std::string("Classes\\TarnAudioLibrary2.") + c.name, got);
        dump(tree, "Classes\\CLSID\\" + formatGuid(*c.clsid), got);
        EXPECT_EQ(got, expectedKeys(c)) << c.name;
    }
    const std::string lib = "Classes\\TypeLib\\" + formatGuid(LIBID_TarnAUDIOLIBRARY2Lib) + "\\2.0";
    EXPECT_EQ(tree.value(lib), "TarnAudioLibrary 2.0 Type Library");
    // Below the version, 0 stands for the neutral language and linux for the platform; the value
    // is the module itself, which carries the type library.
    EXPECT_EQ(tree.value(lib + "\\0\\linux"), kLibraryModule);
}

// Goes through a full round: registering again must leave an equal tree, unregistering must remove
// the classes, and registering once more must bring back the very tree the test began with.
TEST(Registration, TwiceLeavesOneSetAndUnregisterRemovesEverything)
{
    const RegistryTree before = readTree();
    std::ostringstream out;
    ASSERT_EQ(audiolibrary2::registerComponent(kLibraryModule, false, out), 0);
    EXPECT_TRUE(readTree() == before);

    ASSERT_EQ(audiolibrary2::registerComponent(kLibraryModule, true, out), 0);
    RegistryTree after = readTree();
    for (const ClassRow& c : kClasses) {
        EXPECT_FALSE(after.hasKey(std::string("Classes\\") + c.progId)) << c.name;
        EXPECT_FALSE(after.hasKey(std::string("Classes\\TarnAudioLibrary2.") + c.name)) << c.name;
        EXPECT_FALSE(after.hasKey("Classes\\CLSID\\" + formatGuid(*c.clsid))) << c.name;
    }
    EXPECT_FALSE(after.hasKey("Classes\\TypeLib\\" + formatGuid(LIBID_TarnAUDIOLIBRARY2Lib)));
    EXPECT_FALSE(after.hasKey("Classes\\Interface\\" + formatGuid(IID_IDetail)));
    // What another module registered stays.
    EXPECT_TRUE(after.hasKey("Classes\\TarnMediaTag.MediaTagReader"));
    // out has collected the text of both calls so far, the second registration and the removal.
    EXPECT_EQ(out.str(), "registered " + kLibraryModule + "\nunregistered " + kLibraryModule + "\n");

    // Also restores the process-wide registry, without which the tests that run later could not
    // create any library object.
    ASSERT_EQ(audiolibrary2::registerComponent(kLibraryModule, false, out), 0);
    EXPECT_TRUE(readTree() == before);
}

// First checks how the path of the C interface is chosen, then how it is recorded and removed, the
// latter in a registry of its own.
TEST(Registration, RecordsWhereTheCInterfaceIsAndRemovesItAgain)
{
    using audiolibrary2::automationLibraryPath;
    using audiolibrary2::kAutomationLibraryKey;
    using audiolibrary2::kAutomationLibraryValue;
    const std::string built = automationLibraryPath(audiolibrary2::componentDirectory());
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.front(), '/');
    EXPECT_TRUE(built.ends_with(std::string("/") + audiolibrary2::kAutomationLibraryName)) << built;
    EXPECT_EQ(readTree().value(kAutomationLibraryKey, kAutomationLibraryValue), built);

    // An installed layout: the C interface beside the modules is the one recorded.
    testing_support::TempDir installed;
    { std::ofstream(installed.file(audiolibrary2::kAutomationLibraryName)) << "x"; }
    // A folder that holds the file wins. One that does not, like the nonexistent folder on the
    // next line, falls back to the path from the build.
    EXPECT_EQ(automationLibraryPath(installed.path()), installed.file(audiolibrary2::kAutomationLibraryName));
    EXPECT_EQ(automationLibraryPath("/nonexistent"), built);

    // Its own registry, so the process-wide one stays as it is.
    testing_support::TempDir dir;
    // Copied into a string because the setenv that follows may make the pointer from getenv
    // invalid. The checks from here on are EXPECTs, which do not leave the test, so the last line
    // can put the variable back.
    const std::string shared = std::getenv("AUDIOLIB_REGISTRY");
    ::setenv("AUDIOLIB_REGISTRY", dir.file("registry").c_str(), 1);
    std::ostringstream out;
    EXPECT_EQ(audiolibrary2::recordAutomationLibrary(built, false, out), 0);
    // Recording the same path twice must be harmless, and the single value read next shows that it
    // is.
    EXPECT_EQ(audiolibrary2::recordAutomationLibrary(built, false, out), 0);
    EXPECT_EQ(readTree().value(kAutomationLibraryKey, kAutomationLibraryValue), built);
    EXPECT_EQ(audiolibrary2::recordAutomationLibrary(built, true, out), 0);
    EXPECT_FALSE(readTree().hasKey("Software"));  // nothing left behind
    // Registering where no C interface is removes a location recorded before.
    EXPECT_EQ(audiolibrary2::recordAutomationLibrary(built, false, out), 0);
    // An empty path stands for "no C interface here" and acts as a removal although the remove
    // flag is false.
    EXPECT_EQ(audiolibrary2::recordAutomationLibrary("", false, out), 0);
    EXPECT_FALSE(readTree().hasKey("Software"));
    ::setenv("AUDIOLIB_REGISTRY", shared.c_str(), 1);
}

TEST(Registration, AMissingModuleIsReportedAndChangesNothing)
{
    const RegistryTree before = readTree();
    std::ostringstream out;
    // Failure codes are negative. The message must name the module, and the registry must equal
    // the snapshot taken before the attempt.
    EXPECT_LT(audiolibrary2::registerComponent("/nonexistent/libnothing.so", false, out), 0);
    EXPECT_NE(out.str().find("cannot load /nonexistent/libnothing.so"), std::string::npos) << out.str();
    EXPECT_TRUE(readTree() == before);
}


// --- members ----------------------------------------------------------------

struct InterfaceRow {
    const char* progId;
    const IID* iid;
    const char* name;
    // In the order of the type library's entries, which the test compares too. A property stands
    // here once, even where the type library has separate entries for reading and writing it.
    std::vector<std::pair<const char*, DISPID>> members;
};

// The fourteen members shared by the cursor interfaces, with dispids 1 to 14. Genre, Album, Artist
// and PlayList add Name under 30; Detail goes without it and adds its playlist methods and track
// properties.
std::vector<std::pair<const char*, DISPID>> cursorMembers(bool withName)
{
    std::vector<std::pair<const char*, DISPID>> m = {
        {"Query", 1}, {"Requery", 2}, {"Insert", 3}, {"Update", 4}, {"Delete", 5},
        {"First", 6}, {"Last", 7}, {"Next", 8}, {"Prev", 9}, {"IsFirst", 10},
        {"IsLast", 11}, {"GetRecordCount", 12}, {"GetCurrentId", 13}, {"SetCurrentId", 14}};
    if (withName) m.push_back({"Name", 30});
    return m;
}

std::vector<InterfaceRow> interfaceRows()
{
    std::vector<std::pair<const char*, DISPID>> detail = cursorMembers(false);
    detail.push_back({"InsertToPlayList", 20});
    detail.push_back({"RemoveFromPlayList", 21});
// The included list has one macro call per property, and here each call appends its name and
// dispid. Text and number properties are treated alike, since their type does not matter for this
// table. Both macros are undefined afterwards because a later test includes the same list with
// other definitions.
#define AL_DETAIL_TEXT_PROPERTY(name, id) detail.push_back({#name, id});
#define AL_DETAIL_LONG_PROPERTY(name, id) detail.push_back({#name, id});
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY
    return {
        {"TarnAudioLibrary2.AudioLibrary2", &IID_IAudioLibrary2, "IAudioLibrary2",
         {{"DBOpen", 1}, {"DBClose", 2}, {"DBCommit", 3}, {"DBRollback", 4}, {"InsertFromFile", 10},
          {"InsertFromFolder", 11}, {"Artist", 21}, {"Album", 22}, {"Genre", 23}, {"Detail", 24}, {"PlayList", 25}}},
        {"TarnAudioLibrary2.Genre", &IID_IGenre, "IGenre", cursorMembers(true)},
        {"TarnAudioLibrary2.Album", &IID_IAlbum, "IAlbum", cursorMembers(true)},
        {"TarnAudioLibrary2.Artist", &IID_IArtist, "IArtist", cursorMembers(true)},
        {"TarnAudioLibrary2.Detail", &IID_IDetail, "IDetail", detail},
        {"TarnAudioLibrary2.PlayList", &IID_IPlayList, "IPlayList", cursorMembers(true)},
    };
}

// Returns the help string or the name of a member; the id -1 asks about the type itself instead.
// The two strings belong to the caller once GetDocumentation returns, so both are freed whichever
// one was wanted.
std::string documentation(ITypeInfo* info, MEMBERID id, bool help)
{
    BSTR name = nullptr, doc = nullptr;
    EXPECT_EQ(info->GetDocumentation(id, &name, &doc, nullptr, nullptr), S_OK);
    std::string out = bstrToUtf8(help ? doc : name);
    SysFreeString(name);
    SysFreeString(doc);
    return out;
}

// Compares the table from interfaceRows with two sources: a live object, which must map each name
// to its dispid, and the registered type library, whose entries must have the same ids, order and
// help strings.
TEST(Members, EveryMemberHasItsDispidByNameAndItsHelpStringInTheTypeLibrary)
{
    ComPtr<ITypeLib> lib;
    // Finds version 2.0 for the neutral language through the registry, so it depends on the
    // registration made by the environment.
    ASSERT_EQ(LoadRegTypeLib(LIBID_TarnAUDIOLIBRARY2Lib, 2, 0, 0, lib.put()), S_OK);
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(bstrToUtf8(name), "TarnAUDIOLIBRARY2Lib");
    EXPECT_EQ(bstrToUtf8(help), "TarnAudioLibrary 2.0 Type Library");
    SysFreeString(name);
    SysFreeString(help);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->wMajorVerNum, 2);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);

    for (const InterfaceRow& row : interfaceRows()) {
        SCOPED_TRACE(row.name);
        Obj object = Obj::create(row.progId);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*row.iid, info.put()), S_OK);
        EXPECT_EQ(documentation(info.get(), -1, false), row.name);
        EXPECT_EQ(documentation(info.get(), -1, true), std::string(row.name) + " Interface");
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        // A dual interface can be reached through its table of methods as well as through Invoke,
        // which is what the next two tests rely on.
        EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
        // Copied out first, because the attribute block must not be used once it has been
        // released.
        const UINT count = ta->cFuncs;
        info->ReleaseTypeAttr(ta);

        // Each member by name gives its dispid, and the type library's
        // entries for it carry the right help string, in table order.
        std::map<DISPID, std::string> byId;
        for (const auto& [member, dispid] : row.members) {
            EXPECT_EQ(object.id(member), dispid) << member;
            byId[dispid] = member;
        }
        std::vector<DISPID> order;
        // k counts entries and so table slots: with pointers of 8 bytes, entry 0 lies at offset 56
        // and entry 1 at 64.
        for (UINT k = 0; k < count; ++k) {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(info->GetFuncDesc(k, &fd), S_OK);
            // Stops at an entry whose dispid the table does not know. Without this check,
            // byId[...] below would quietly add an empty name for it.
            ASSERT_TRUE(byId.count(fd->memid)) << fd->memid;
            const char* kind = fd->invkind == INVOKE_FUNC ? "method " : "property ";
            // INVOKE_FUNC marks a method; the other kinds are the reading and writing halves of a
            // property, and both halves carry the same help string.
            EXPECT_EQ(documentation(info.get(), fd->memid, true), kind + byId[fd->memid]);
            // Slots follow IDispatch's seven methods, one per entry.
            EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + k) * sizeof(void*)));
            // The entries that read and write a property lie side by side with one id, so a repeat
            // is dropped: 14, 30, 30 becomes 14, 30. Comparing with the last id alone means that
            // halves lying apart would show up as a wrong order.
            if (order.empty() || order.back() != fd->memid) order.push_back(fd->memid);
            info->ReleaseFuncDesc(fd);
        }
        std::vector<DISPID> expected;
        for (const auto& m : row.members) expected.push_back(m.second);
        EXPECT_EQ(order, expected);
    }

    // The coclasses with their help strings; AudioLibrary2's default source is
    // the event interface.
    for (const ClassRow& c : kClasses) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*c.clsid, info.put()), S_OK) << c.name;
        EXPECT_EQ(documentation(info.get(), -1, true), std::string(c.name) + " Class");
    }
    ComPtr<ITypeInfo> coclass, events;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_AudioLibrary2, coclass.put()), S_OK);
    INT flags = 0;
    // Index 1 is the second interface listed for the coclass. The source flag says that the object
    // calls it and does not implement it.
    ASSERT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IAudioLibrary2Events, events.put()), S_OK);
    EXPECT_EQ(documentation(events.get(), -1, true), "_IAudioLibrary2Events Interface");
    EXPECT_EQ(documentation(events.get(), 1, false), "InsertRecord");
    EXPECT_EQ(documentation(events.get(), 1, true), "method InsertRecord");
}

// Each track property: written by dispid through dispatch, read back through
// the interface's own table of methods, and the other way round.
TEST(Members, DispatchAndTheMethodTableReachTheSameTrackProperty)
{
    OpenLibrary open;
    Obj detail = open.lib.object("Detail");
    // A second way to the same object that detail holds, so a value written through one must show
    // through the other. No record is inserted: the values read back are those held between a put
    // and an Insert.
    ComPtr<IDetail> d;
    ASSERT_EQ(detail.get()->QueryInterface(IID_IDetail, d.putVoid()), S_OK);
    // Raised before each number property, so each gets a value of its own, first 1001, then 1002.
    // A dispid that led to another property's storage would be noticed by the value.
    LONG n = 1000;
// For each text property: "-x" goes in through Invoke and is read through the table, then "-y"
// goes the other way. The property's name is part of the value, so a mix-up of two properties
// shows. The lambda builds the vector by push_back because an initialiser list would have to copy
// a Var.
#define AL_DETAIL_TEXT_PROPERTY(name, id)                                          \
    {                                                                               \
        detail.invokeId(id, DISPATCH_PROPERTYPUT, [] { std::vector<Var> a; a.push_back(arg(#name "-x")); return a; }()); \
        BSTR b = nullptr;                                                           \
        EXPECT_EQ(d->get_##name(&b), S_OK);                                         \
        EXPECT_EQ(bstrToUtf8(b), #name "-x");                                       \
        SysFreeString(b);                                                           \
        BSTR v = bstrFromUtf8(#name "-y");                                          \
        EXPECT_EQ(d->put_##name(v), S_OK);                                          \
        SysFreeString(v);                                                           \
        EXPECT_EQ(detail.text(#name), #name "-y");                                  \
    }
// The same both ways for numbers, with n going in through Invoke and -n through the table, so the
// second check cannot pass on the value left by the first.
#define AL_DETAIL_LONG_PROPERTY(name, id)                                          \
    {                                                                               \
        ++n;                                                                        \
        detail.invokeId(id, DISPATCH_PROPERTYPUT, [&] { std::vector<Var> a; a.push_back(arg(n)); return a; }()); \
        LONG v = 0;                                                                 \
        EXPECT_EQ(d->get_##name(&v), S_OK);                                         \
        EXPECT_EQ(v, n) << #name;                                                   \
        EXPECT_EQ(d->put_##name(-n), S_OK);                                         \
        EXPECT_EQ(detail.number(#name), -n) << #name;                               \
    }
#include "automation/detail_properties.inc"
#undef AL_DETAIL_TEXT_PROPERTY
#undef AL_DETAIL_LONG_PROPERTY
}

// The common members through the name interfaces' own tables, against the
// same members through dispatch.
TEST(Members, NameInterfacesThroughTheirMethodTables)
{
    // Every call goes through the IGenre table; genre, the same object seen through dispatch, is
    // asked in between to confirm that both share one cursor.
    OpenLibrary open;
    Obj genre = open.lib.object("Genre");
    ComPtr<IGenre> g;
    ASSERT_EQ(genre.get()->QueryInterface(IID_IGenre, g.putVoid()), S_OK);
    // Inserted as Rock, Jazz so that the order of insertion differs from the order by name asked
    // for below, which must put Jazz first.
    for (const char* name : {"Rock", "Jazz"}) {
        BSTR b = bstrFromUtf8(name);
        EXPECT_EQ(g->put_Name(b), S_OK);
        SysFreeString(b);
        EXPECT_EQ(g->Insert(), S_OK);
    }
    BSTR q = bstrFromUtf8("order by Name");
    EXPECT_EQ(g->Query(q), S_OK);
    SysFreeString(q);
    LONG count = 0;
    EXPECT_EQ(g->GetRecordCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(genre.text("Name"), "Jazz");
    // Both begin as false, so a true can come only from the calls. With two records the first
    // check is made on Jazz and, after one step, the second on Rock.
    VARIANT_BOOL first = 0, last = 0;
    EXPECT_EQ(g->IsFirst(&first), S_OK);
    EXPECT_EQ(g->Next(), S_OK);
    EXPECT_EQ(g->IsLast(&last), S_OK);
    EXPECT_EQ(first, VARIANT_TRUE);
    EXPECT_EQ(last, VARIANT_TRUE);
    BSTR name = nullptr;
    EXPECT_EQ(g->get_Name(&name), S_OK);
    EXPECT_EQ(bstrToUtf8(name), "Rock");
    SysFreeString(name);
    LONG id = 0;
    EXPECT_EQ(g->GetCurrentId(&id), S_OK);
    EXPECT_EQ(genre.number("GetCurrentId"), id);
    EXPECT_NE(id, 0);
}

// While closed, members with an out value leave it alone.
TEST(Members, OutValuesAreNotWrittenWhileClosed)
{
    // Uses no OpenLibrary, since the point is a closed database. As the open state belongs to the
    // module, this also depends on earlier tests having closed theirs.
    Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    ComPtr<IAudioLibrary2> l;
    ASSERT_EQ(lib.get()->QueryInterface(IID_IAudioLibrary2, l.putVoid()), S_OK);
    BSTR name = bstrFromUtf8(kSamples + "/Rock/The Pebbles/Stone Road/01 Stone Road.mp3");
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so it can remain only if the call did not
    // write. The calls still return S_OK: being closed is not reported as an error.
    VARIANT_BOOL inserted = 7;
    EXPECT_EQ(l->InsertFromFile(name, &inserted), S_OK);
    EXPECT_EQ(inserted, 7);
    LONG imported = 7;
    EXPECT_EQ(l->InsertFromFolder(name, VARIANT_TRUE, &imported), S_OK);
    EXPECT_EQ(imported, 7);
    SysFreeString(name);

    ComPtr<IAlbum> album;
    ASSERT_EQ(l->get_Album(album.put()), S_OK);
    VARIANT_BOOL flag = 7;
    LONG number = 7;
    EXPECT_EQ(album->IsFirst(&flag), S_OK);
    EXPECT_EQ(album->IsLast(&flag), S_OK);
    EXPECT_EQ(album->GetRecordCount(&number), S_OK);
    EXPECT_EQ(album->GetCurrentId(&number), S_OK);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(number, 7);
    BSTR text = nullptr;
    EXPECT_EQ(album->get_Name(&text), S_OK);
    // The name is the exception to leaving values alone, or at least may be: SysStringLen gives 0
    // for a null string as well as for an empty one, and either is accepted.
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    EXPECT_EQ(l->DBCommit(), S_OK);
    EXPECT_EQ(l->DBRollback(), S_OK);
    EXPECT_EQ(l->DBClose(), S_OK);
}

// --- objects, aggregation, unloading ---------------------------------------

// A controlling unknown that counts the references the inner object hands it.
class Outer : public IUnknown {
public:
    // Answers for IUnknown itself, which makes this object the identity of the whole, and passes
    // other requests to the inner object. During creation inner is still null, and such a request
    // gets E_NOINTERFACE.
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown) {
            *out = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching 0 deletes nothing, as the object lives on the test's stack. The count starts at 1
    // for the test itself.
    ULONG Release() override { return --refs; }
    // The inner object's own unknown, whose count is separate from refs. It is a plain pointer
    // because the test releases it by hand and checks the result.
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

TEST(Objects, EveryClassAggregatesAndReportsRichErrorsForItsOwnInterface)
{
    for (const InterfaceRow& row : interfaceRows()) {
        SCOPED_TRACE(row.name);
        CLSID clsid;
        std::u16string w = utf8ToUtf16(row.progId);
        ASSERT_EQ(CLSIDFromProgID(w.c_str(), &clsid), S_OK);
        Outer outer;
        ASSERT_EQ(CoCreateInstance(clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)),
                  S_OK);
        // Asking for anything but IUnknown when aggregating is refused.
        void* refused = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, &outer, CLSCTX_INPROC_SERVER, *row.iid, &refused), CLASS_E_NOAGGREGATION);

        // Holds the class's own interface, not IDispatch as such; the interfaces are dual and
        // begin with IDispatch's methods, so this type will do.
        IDispatch* itf = nullptr;
        ASSERT_EQ(outer.inner->QueryInterface(*row.iid, reinterpret_cast<void**>(&itf)), S_OK);
        EXPECT_EQ(outer.refs, 2u);  // the interface's reference is the outer's
        IUnknown* identity = nullptr;
        // Asked through an inner interface, the request for IUnknown must come back to the outer
        // object; otherwise a client would take the two for different objects.
        ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        identity->Release();

        ISupportErrorInfo* errors = nullptr;
        ASSERT_EQ(itf->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errors)), S_OK);
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(*row.iid), S_OK);
        // S_FALSE is the answer "no", not a failure: rich errors are promised for the class's own
        // interface and not for plain IDispatch.
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
        errors->Release();
        itf->Release();
        // With the inner interfaces released, the outer is back at its starting count. The inner
        // object can then go, and its own last release must report 0.
        EXPECT_EQ(outer.refs, 1u);
        EXPECT_EQ(outer.inner->Release(), 0u);
    }
}

TEST(Objects, CanUnloadOnlyWhenNoObjectAndNoLockIsAlive)
{
    Obj::create("TarnAudioLibrary2.Genre");  // loads the module the way a client does
    // RTLD_NOLOAD yields a handle only if the module is loaded already, so this shows that
    // creating the object above loaded it. The handle counts as one more use, which dlclose ends.
    void* handle = ::dlopen(kLibraryModule.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    ASSERT_TRUE(canUnload && getClassObject);
    // The temporary Genre has been destroyed at the end of its statement, and objects leaked by
    // earlier tests would make this fail too.
    EXPECT_EQ(canUnload(), S_OK);
    {
        Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
        EXPECT_EQ(canUnload(), S_FALSE);
        Obj detail = lib.object("Detail");
        // Lets go of the library object while detail lives on, so the answer below must depend on
        // the cursor object by itself.
        lib = Obj();
        EXPECT_EQ(canUnload(), S_FALSE);  // the Detail object is still held
    }
    EXPECT_EQ(canUnload(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(&CLSID_Genre, &IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    // The lock has to outlast the factory it was set through, as the next check shows. It is then
    // taken off through a factory asked for anew, so it is counted for the module and not for one
    // factory.
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE);
    ASSERT_EQ(getClassObject(&CLSID_Genre, &IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_OK);
    ::dlclose(handle);
}

TEST(Objects, CursorPropertiesHandOutTheSameObjectEveryTime)
{
    Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    for (const char* name : {"Artist", "Album", "Genre", "Detail", "PlayList"}) {
        // Both references are held while the pointers are compared, so equal addresses mean one
        // object and cannot come from memory used again.
        Obj a = lib.object(name), b = lib.object(name);
        EXPECT_NE(a.get(), nullptr) << name;
        EXPECT_EQ(a.get(), b.get()) << name;
    }
}

// --- the event -------------------------------------------------------------

// A client sink of _IAudioLibrary2Events: records each InsertRecord in a log
// shared by all sinks, with the number of tracks the library held then.
class Sink : public IDispatch, public ObjectBase {
public:
    static std::span<const InterfaceEntry> interfaces()
    {
        // The event interface has no method table of its own beyond IDispatch, so both ids lead to
        // the same pointer.
        static const InterfaceEntry t[] = {entry<Sink, IDispatch>(DIID__IAudioLibrary2Events),
                                           entry<Sink, IDispatch>(IID_IDispatch)};
        return t;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    // A source calls the sink by a dispid it knows beforehand, so type information and names are
    // not needed.
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        EXPECT_EQ(id, 1);
        EXPECT_EQ(iid, IID_NULL);
        EXPECT_EQ(lcid, LOCALE_USER_DEFAULT);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_TRUE(!params || params->cArgs == 0);
        // The comma expression runs an empty query first, then counts, so the number includes a
        // track stored just before the event. A sink without a cursor records -1.
        log->push_back({label, tracks ? tracks->call("Query", ""), tracks->number("GetRecordCount") : -1});
        // Runs after the entry is logged, so a sink that disconnects itself here still has this
        // call on record.
        if (onCall) onCall();
        return S_OK;
    }

    struct Entry {
        int label;
        LONG tracks;
        bool operator==(const Entry&) const = default;
    };
    // Not owned, like tracks: both must outlive the connection, which is why the tests declare
    // them before it.
    std::vector<Entry>* log = nullptr;
    int label = 0;
    const Obj* tracks = nullptr;
    std::function<void()> onCall;
};

// Connects a sink for the length of a scope: finds the event's connection point on the library
// object, makes the sink and advises it, and undoes this in the destructor.
struct Connection {
    ComPtr<IConnectionPoint> point;
    // 0 means not connected. A test that ends the connection itself sets this back to 0, so the
    // destructor does not try again with a cookie that may have a new owner.
    DWORD cookie = 0;
    ComObject<Sink>* sink = nullptr;
    Connection(const Obj& lib, std::vector<Sink::Entry>& log, int label, const Obj* tracks = nullptr)
    {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(lib.get()->QueryInterface(IID_IConnectionPointContainer, container.putVoid()), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(DIID__IAudioLibrary2Events, point.put()), S_OK);
        // Comes with one reference, which the destructor releases. The fields are filled in before
        // Advise, so an event cannot meet a sink without its log.
        sink = ComObject<Sink>::createHeld();
        sink->log = &log;
        sink->label = label;
        sink->tracks = tracks;
        EXPECT_EQ(point->Advise(static_cast<IDispatch*>(sink), &cookie), S_OK);
    }
    ~Connection()
    {
        if (cookie) point->Unadvise(cookie);
        static_cast<IDispatch*>(sink)->Release();
    }
};

TEST(Events, AFolderImportFiresOncePerTrackToEverySinkInConnectionOrder)
{
    OpenLibrary open;
    Obj tracks = Obj::create("TarnAudioLibrary2.Detail");
    std::vector<Sink::Entry> log;
    // Three sinks on one object, of which the first alone counts tracks.
    Connection first(open.lib, log, 1, &tracks), second(open.lib, log, 2), third(open.lib, log, 3);

    Var imported = open.lib.call("InsertFromFolder", kSamples + "/Rock", true);
    ASSERT_EQ(imported.v.vt, VT_I4);
    ASSERT_EQ(imported.v.lVal, 4);
    std::vector<Sink::Entry> expected;
    // Builds twelve entries, three per track; for the second track they are {1, 2}, {2, -1}, {3,
    // -1}. So the event comes after each single track is stored, and all three sinks hear of one
    // track before the next is imported.
    for (LONG k = 1; k <= 4; ++k) expected.insert(expected.end(), {{1, k}, {2, -1}, {3, -1}});
    EXPECT_EQ(log, expected);

    // A file the component refuses fires nothing and yields false.
    log.clear();
    Var refused = open.lib.call("InsertFromFile", kSamples + "/Unsorted/notes.txt");
    EXPECT_EQ(refused.v.vt, VT_BOOL);
    EXPECT_EQ(refused.v.boolVal, VARIANT_FALSE);
    Var broken = open.lib.call("InsertFromFile", kSamples + "/Unsorted/broken.mp3");
    EXPECT_EQ(broken.v.boolVal, VARIANT_FALSE);
    EXPECT_TRUE(log.empty());

    // Another library object's import fires nothing here.
    Obj other = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    Var again = other.call("InsertFromFile", kSamples + "/Rock/The Pebbles/Stone Road/02 Gravel.mp3");
    // The import itself succeeds, so the empty log means that connections belong to one library
    // object, although the database is shared.
    EXPECT_EQ(again.v.boolVal, VARIANT_TRUE);
    EXPECT_TRUE(log.empty());
}

TEST(Events, ASinkThatDisconnectsDuringAnImportLeavesAnEmptySlotThatIsSkipped)
{
    OpenLibrary open;
    std::vector<Sink::Entry> log;
    Connection first(open.lib, log, 1), second(open.lib, log, 2), third(open.lib, log, 3);
    // The second sink ends its own connection from within its first call, while the source is
    // still going through its list of sinks.
    second.sink->onCall = [&] {
        EXPECT_EQ(second.point->Unadvise(second.cookie), S_OK);
        second.cookie = 0;
    };
    Var imported = open.lib.call("InsertFromFolder", kSamples + "/Rock/The Pebbles/Stone Road", false);
    ASSERT_EQ(imported.v.lVal, 2);
    // Two tracks are imported. The first reaches sinks 1, 2 and 3, the second just 1 and 3: sink 3
    // must neither be passed over in the round in which the slot empties nor move up afterwards.
    EXPECT_EQ(log, (std::vector<Sink::Entry>{{1, -1}, {2, -1}, {3, -1}, {1, -1}, {3, -1}}));

    // The empty slot is reused by the next connection, which then comes second.
    log.clear();
    Connection fourth(open.lib, log, 4);
    // Cookie 2 was the second sink's, so the cookie follows the slot. The next import therefore
    // calls 1, 4, 3 and not 1, 3, 4.
    EXPECT_EQ(fourth.cookie, 2u);
    open.lib.call("InsertFromFile", kSamples + "/Rock/The Pebbles/Stone Road/02 Gravel.mp3");
    EXPECT_EQ(log, (std::vector<Sink::Entry>{{1, -1}, {4, -1}, {3, -1}}));
}

TEST(Events, WithNoSinkConnectedAnImportWorksAsUsual)
{
    OpenLibrary open;
    Var imported = open.lib.call("InsertFromFolder", kSamples, true);
    ASSERT_EQ(imported.v.vt, VT_I4);
    Obj detail = open.lib.object("Detail");
    detail.call("Query", "");
    // The number the import returns must be the number of tracks in the fresh library. The lower
    // bound below keeps an import that found nothing from passing.
    EXPECT_EQ(detail.number("GetRecordCount"), imported.v.lVal);
    EXPECT_GE(imported.v.lVal, 6);
}

// --- the library's scenarios through dispatch by name -----------------------

TEST(Scenarios, TheTypicalRequest)
{
    OpenLibrary open;
    open.lib.call("InsertFromFolder", kSamples, true);
    open.lib.call("DBCommit");
    Obj detail = open.lib.object("Detail");
    // Comes after the commit, which ends any selection. The genre is matched by the tag and not by
    // the folder: the Rock folder gives four tracks in the event test above, while three are found
    // here.
    detail.call("Query", "Genre.Name = 'Rock' order by Title");
    EXPECT_EQ(column(detail, "Title"), (std::vector<std::string>{"Gravel", "Stone Road", "Tunnel"}));
    detail.call("First");
    // The artists line up with the titles read before: Gravel and Stone Road are by The Pebbles,
    // Tunnel by Quiet Hours.
    EXPECT_EQ(column(detail, "Artist"), (std::vector<std::string>{"The Pebbles", "The Pebbles", "Quiet Hours"}));
    detail.call("First");
    EXPECT_EQ(detail.text("Genre"), "Rock");
    EXPECT_EQ(detail.text("Album"), "Stone Road");
    EXPECT_EQ(detail.number("Year"), 2004);
}

TEST(Scenarios, InsertOnAnEmptyLibraryCreatesTheDefaultNames)
{
    OpenLibrary open;
    Obj detail = open.lib.object("Detail"), album = open.lib.object("Album"), artist = open.lib.object("Artist"),
        genre = open.lib.object("Genre");
    // pendingTrack is module-wide and outlives earlier tests: set what is read.
    detail.set("Title", "plain");
    detail.set("PlayCount", 3);
    // Two inserts with no artist, album or genre given. The checks below find one record of each
    // default name, so the second insert uses the names made by the first.
    detail.call("Insert");
    detail.call("Insert");
    EXPECT_EQ(album.text("Name"), "Unknown");
    struct {
        const Obj& cursor;
        const char* name;
    } const defaults[] = {{album, "Unknown"}, {artist, "Unknown"}, {genre, "Other"}};
    for (const auto& d : defaults) {
        // The name records were made through the track object, so each name cursor has to select
        // again before it can list them.
        d.cursor.call("Requery");
        EXPECT_EQ(column(d.cursor, "Name"), std::vector<std::string>{d.name});
    }
    detail.call("Requery");
    ASSERT_EQ(detail.number("GetRecordCount"), 2);
    EXPECT_EQ(detail.text("Album"), "Unknown");
    EXPECT_EQ(detail.text("Genre"), "Other");
    EXPECT_EQ(detail.text("Title"), "plain");
    EXPECT_EQ(detail.number("PlayCount"), 3);
    detail.call("Next");
    EXPECT_EQ(detail.text("Artist"), "Unknown");

    // Commit and rollback end every selection.
    open.lib.call("DBCommit");
    // A count of 0 does not mean the tracks are gone: a cursor has to be queried again after a
    // commit before it shows records.
    for (const Obj* c : {&detail, &album, &artist, &genre}) EXPECT_EQ(c->number("GetRecordCount"), 0);
}

TEST(Scenarios, DeletingAnAlbumRemovesTheTracksOfEveryAlbumOfThatName)
{
    OpenLibrary open;
    Obj detail = open.lib.object("Detail"), album = open.lib.object("Album");
    album.set("Name", "Twin");
    // Inserted twice on purpose: an album made through its own cursor is a new record even if the
    // name exists, which gives the two Twins.
    album.call("Insert");
    album.call("Insert");
    album.call("Query", "");
    ASSERT_EQ(album.number("GetRecordCount"), 2);
    // One track on each album record of the name, and one elsewhere.
    for (int k = 0; k < 2; ++k) {
        album.call(k == 0 ? "First" : "Last");
        album.call("SetCurrentId", album.number("GetCurrentId"));
        detail.set("Title", "on twin");
        // Writing Album by name files the track under the first "Twin".
        detail.set("Album", "Twin");
        detail.call("Insert");
    }
    detail.set("Album", "Other Album");
    detail.set("Title", "elsewhere");
    detail.call("Insert");

    album.call("Query", "Name = 'Twin'");
    album.call("Delete");
    album.call("Requery");
    // Requery repeats the query for Twin, so this counts albums of that name: one of two is left.
    // Deleting one record was enough to remove both tracks filed under the name, as the titles
    // below show.
    EXPECT_EQ(album.number("GetRecordCount"), 1);
    detail.call("Query", "");
    EXPECT_EQ(column(detail, "Title"), std::vector<std::string>{"elsewhere"});
}

TEST(Scenarios, PlayListsThroughTheTrackObject)
{
    OpenLibrary open;
    Obj detail = open.lib.object("Detail"), playList = open.lib.object("PlayList");
    // What the track contains does not matter here; one record for the playlist calls to act on is
    // enough.
    detail.call("Insert");
    detail.call("Query", "");
    detail.call("InsertToPlayList", "Evening");  // no such playlist: nothing
    EXPECT_EQ(Obj::create("TarnAudioLibrary2.Detail").number("GetRecordCount"), 1);
    playList.set("Name", "Evening");
    playList.call("Insert");
    detail.call("InsertToPlayList", "Evening");
    detail.call("InsertToPlayList", "Evening");
    Obj probe = Obj::create("TarnAudioLibrary2.Detail");
    probe.call("Query", "exists i:(PlayList[i].Name = 'Evening')");
    // "exists" is true or false for a track, so the track is found once although it was inserted
    // into the playlist twice.
    EXPECT_EQ(probe.number("GetRecordCount"), 1);
    probe.call("First");
    detail.call("RemoveFromPlayList", "Evening");
    probe.call("Requery");
    // After two inserts, a single removal leaves the track nowhere in the playlist. The track
    // itself stays in the library.
    EXPECT_EQ(probe.number("GetRecordCount"), 0);
}

TEST(Scenarios, TwoLibraryObjectsShareTheOpenDatabase)
{
    OpenLibrary open;
    Obj second = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    Obj genre = second.object("Genre");
    genre.set("Name", "Blues");
    genre.call("Insert");
    genre.call("Requery");
    EXPECT_EQ(genre.number("GetRecordCount"), 1);
    // A second open, even of another name, changes nothing.
    testing_support::TempDir elsewhere;
    // The ignored path would be an empty library, so finding Blues again shows that the first
    // database is still the open one.
    second.call("DBOpen", elsewhere.file("other.db"));
    genre.call("Requery");
    EXPECT_EQ(genre.number("GetRecordCount"), 1);
    // Opens are not counted: one close ends the database for both objects. The rollback and close
    // at the end of the fixture then run on a closed library.
    second.call("DBClose");
    // Closed through one, every member of the other does nothing.
    Var count = open.lib.object("Genre").call("GetRecordCount");
    EXPECT_EQ(count.v.vt, VT_I4);
    // Through dispatch a number from a closed library is 0, whereas a caller of the method table
    // finds its variable untouched.
    EXPECT_EQ(count.v.lVal, 0);
    Var read = open.lib.object("Genre").prop("Name");
    EXPECT_EQ(bstrToUtf8(read.v.bstrVal), "");
}

TEST(Scenarios, ImportingAFileAgainReplacesItsTrackAndWhatHungOnIt)
{
    OpenLibrary open;
    const std::string folder = kSamples + "/Rock/The Pebbles/Stone Road";
    const std::string song = folder + "/01 Stone Road.mp3";
    Obj detail = open.lib.object("Detail"), playList = open.lib.object("PlayList");
    ASSERT_EQ(open.lib.call("InsertFromFile", song).v.boolVal, VARIANT_TRUE);
    playList.set("Name", "Favourites");
    playList.call("Insert");
    detail.call("Query", "");
    detail.set("Rating", 4);
    detail.set("PlayCount", 9);
    // Writes the two values set above into the selected track. They must be stored, or their
    // absence after the second import would prove nothing.
    detail.call("Update");
    detail.call("InsertToPlayList", "Favourites");
    open.lib.call("DBCommit");

    ASSERT_EQ(open.lib.call("InsertFromFile", song).v.boolVal, VARIANT_TRUE);
    open.lib.call("DBCommit");
    // Closed and opened again: what was committed is there.
    open.lib.call("DBClose");
    open.lib.call("DBOpen", open.dir.file("library.db"));
    detail.call("Query", "");
    // One record and not two: the second import took the place of the first. Rating and play count
    // are back at 0, since they came from the host and not from the file.
    ASSERT_EQ(detail.number("GetRecordCount"), 1);
    EXPECT_EQ(detail.number("Rating"), 0);
    EXPECT_EQ(detail.number("PlayCount"), 0);
    EXPECT_EQ(detail.text("FolderName"), folder);
    EXPECT_EQ(detail.text("FileName"), "01 Stone Road.mp3");
    const struct {
        const char* property;
        const char* value;
    } texts[] = {{"Title", "Stone Road"},           {"Artist", "The Pebbles"},
                 {"Album", "Stone Road"},           {"Genre", "Rock"},
                 {"Copyright", "(c) 2004 The Pebbles"}, {"Composer", "R. Flint"},
                 {"EncodedBy", "Sample Maker"},     {"OriginalArtist", "The Boulders"},
                 {"URL", "http://pebbles.example/"}, {"Comments", "Recorded in one take"}};
    for (const auto& t : texts) EXPECT_EQ(detail.text(t.property), t.value) << t.property;
    EXPECT_EQ(detail.number("Year"), 2004);
    EXPECT_EQ(detail.number("Track"), 1);
    EXPECT_EQ(detail.number("Frequency"), 44100);
    EXPECT_EQ(detail.number("Channels"), 2);
    EXPECT_EQ(detail.number("Bitrate"), 96);
    EXPECT_EQ(detail.number("AudioType"), 2);
    Obj probe = Obj::create("TarnAudioLibrary2.Detail");
    probe.call("Query", "exists i:(PlayList[i].Name = 'Favourites')");
    EXPECT_EQ(probe.number("GetRecordCount"), 0);
    playList.call("Requery");
    // The playlist survives, but the track's place in it does not, as the query above finds
    // nothing.
    EXPECT_EQ(column(playList, "Name"), std::vector<std::string>{"Favourites"});
}

// The audiolib program beside a host: it runs in a process of its own and
// adds tables of its own to the host's library file.
std::string runProgram(const std::string& db, const std::string& args, int* status = nullptr)
{
    // The quotes keep the paths of the program and the database in one piece for the shell. args
    // is inserted as it stands, so a path in it must contain no spaces or shell characters. Error
    // output is discarded.
    const std::string command = std::string("'") + AL_AUDIOLIB_BINARY + "' --db '" + db + "' " + args + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // Called after the output has been read to its end, as a program blocked on a full pipe would
    // never exit. A program that could not be started or was ended by a signal gives the status
    // -1.
    const int rc = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A host's library (the five tables only) is read in full by the program's
// first update, which keeps what the host gave its tracks; afterwards the
// library holds the program's tables, and a host opens, browses, imports
// into and commits it as before, while the program's check finds it sound.
TEST(Scenarios, ALibraryHoldingTheProgramsTablesWorksForAHostAsBefore)
{
    OpenLibrary open;
    const std::string music = open.dir.file("music");
    const std::string db = open.dir.file("library.db");
    std::filesystem::create_directories(music);
    // Works on a copy, so the library's paths lie in the test's own folder and not among the
    // shared samples.
    std::filesystem::copy(kSamples + "/Rock/The Pebbles/Stone Road", music);
    ASSERT_EQ(open.lib.call("InsertFromFolder", music, true).v.lVal, 2);
    Obj detail = open.lib.object("Detail"), playList = open.lib.object("PlayList");
    playList.set("Name", "Favourites");
    playList.call("Insert");
    detail.call("Query", "FileName = '02 Gravel.mp3'");
    detail.set("Rating", 4);
    // Changes the title in the library alone. The file still says Gravel, which the first update
    // must bring back.
    detail.set("Title", "Edited by the host");
    detail.call("Update");
    detail.call("InsertToPlayList", "Favourites");
    const LONG gravel = detail.number("GetCurrentId");
    open.lib.call("DBCommit");
    // Closed before the other process opens the same file, and opened again once that has
    // finished.
    open.lib.call("DBClose");

    // No file states: each file is read, so the host's edit of a title goes, and its rating stays.
    int status = -1;
    // Both files are read. The edited title differs from the file, so that track counts as
    // changed; the other one agrees with its file and counts as unchanged.
    EXPECT_EQ(runProgram(db, "update " + music, &status),
              "updated: new 0, changed 1, moved 0, removed 0, unchanged 1\n"
              "library: 2 tracks, 1 albums, 1 artists, 1 genres\n");
    EXPECT_EQ(status, 0);
    // The first run has stored the file states, so the same command now finds nothing to do.
    EXPECT_EQ(runProgram(db, "update " + music, &status),
              "updated: new 0, changed 0, moved 0, removed 0, unchanged 2\n"
              "library: 2 tracks, 1 albums, 1 artists, 1 genres\n");

    open.lib.call("DBOpen", db);
    detail.call("Query", "");
    EXPECT_EQ(detail.number("GetRecordCount"), 2);
    detail.call("Query", "FileName = '02 Gravel.mp3'");
    // The same id shows that the update rewrote the track in place, which is what keeps its rating
    // and playlist entry. The host's own InsertFromFile, in the test before, replaces a track and
    // loses both.
    EXPECT_EQ(detail.number("GetCurrentId"), gravel);
    EXPECT_EQ(detail.text("Title"), "Gravel");
    EXPECT_EQ(detail.number("Rating"), 4);
    Obj probe = Obj::create("TarnAudioLibrary2.Detail");
    probe.call("Query", "exists i:(PlayList[i].Name = 'Favourites')");
    EXPECT_EQ(probe.number("GetRecordCount"), 1);
    // UTF-8 bytes written out. The last e is an escape as well, because a plain e after \xA9 would
    // be read as one more hex digit.
    const std::string other = kSamples + "/Jazz/\xC3\x89lan Trio/Smoke Rings/01 Ronds de fum\xC3\xA9\x65.mp3";
    ASSERT_EQ(open.lib.call("InsertFromFile", other).v.boolVal, VARIANT_TRUE);
    open.lib.call("DBCommit");
    open.lib.call("DBClose");
    EXPECT_EQ(runProgram(db, "check", &status), "sound\n");
    EXPECT_EQ(status, 0);
    open.lib.call("DBOpen", db);  // for the fixture's close
}

// --- objects the library object cannot create ----------------------------

// Removes a class's registration for the life of the object.
class Unregistered {
public:
    explicit Unregistered(const CLSID& clsid) : key_("Classes\\CLSID\\" + formatGuid(clsid))
    {
        // Deleting a key that is not there is reported as a failure, so a test cannot pass with a
        // class that was not registered to begin with.
        EXPECT_EQ(Registry().update([&](RegistryTree& tree) { return tree.deleteTree(key_) ? S_OK : E_FAIL; }), S_OK);
    }
    ~Unregistered()
    {
        std::ostringstream out;
        // Registers every component again and not just the class removed; doing so twice leaves
        // the same tree, as the registration test shows.
        EXPECT_EQ(audiolibrary2::registerLibraryComponents(audiolibrary2::componentDirectory(), false, out), 0);
    }

private:
    std::string key_;
};

TEST(Creation, WithoutTheMediaComponentNothingIsImported)
{
    // Declared first and so undone last: the class comes back after the sink is disconnected and
    // the library closed.
    Unregistered gone(tagcomponent::CLSID_MediaTagReader);
    OpenLibrary open;  // DBOpen skips Configure and still opens
    std::vector<Sink::Entry> log;
    Connection sink(open.lib, log, 1);
    Var one = open.lib.call("InsertFromFile", kSamples + "/Rock/The Pebbles/Stone Road/02 Gravel.mp3");
    EXPECT_EQ(one.v.vt, VT_BOOL);
    EXPECT_EQ(one.v.boolVal, VARIANT_FALSE);
    // The folder import reports 0 tracks and the single import reports false; neither fails as a
    // call, since invokeId expects S_OK from both.
    EXPECT_EQ(open.lib.call("InsertFromFolder", kSamples, true).v.lVal, 0);
    EXPECT_TRUE(log.empty());
    Obj genre = open.lib.object("Genre");
    genre.call("Query", "");
    EXPECT_EQ(genre.number("GetRecordCount"), 0);
}

TEST(Creation, ACursorObjectThatCannotBeMadeLeavesItsPropertyEmpty)
{
    Unregistered gone(CLSID_Detail);
    Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    // Read with prop because the variant itself is checked: it is still of the object type, with a
    // null pointer in it.
    Var detail = lib.prop("Detail");
    EXPECT_EQ(detail.v.vt, VT_DISPATCH);
    EXPECT_EQ(detail.v.pdispVal, nullptr);
    // One missing class does not spoil the library object: the other cursor properties still work.
    Obj album = lib.object("Album");
    EXPECT_NE(album.get(), nullptr);
}

// The component through its own dispatch interface, as any client sees it.
TEST(Creation, TheMediaComponentIsAClassOfItsOwn)
{
    Obj reader = Obj::create("TarnMediaTag.MediaTagReader");
    const std::string song = kSamples + "/Rock/Quiet Hours/Night Drive/01 Headlights.ogg";
    EXPECT_EQ(reader.call("IsSupportedFile", song).v.boolVal, VARIANT_TRUE);
    EXPECT_EQ(reader.call("IsSupportedFile", kSamples + "/Unsorted/notes.txt").v.boolVal, VARIANT_FALSE);
    reader.call("LoadFile", song);
    Var type = reader.call("GetAudioType");
    // This component returns short integers, so Obj::number, which expects VT_I4, cannot be used
    // on it.
    EXPECT_EQ(type.v.vt, VT_I2);
    EXPECT_EQ(type.v.iVal, 4);
    EXPECT_EQ(bstrToUtf8(reader.call("GetTitle").v.bstrVal), "Headlights");
    EXPECT_EQ(reader.call("GetGenreNumber").v.iVal, 99);
    RegistryTree tree = readTree();
    const std::string key = "Classes\\CLSID\\" + formatGuid(tagcomponent::CLSID_MediaTagReader);
    EXPECT_EQ(tree.value(key + "\\InprocServer32"), kMediaTagModule);
    EXPECT_EQ(tree.value(key + "\\InprocServer32", "ThreadingModel"), "both");
}

}  // namespace
