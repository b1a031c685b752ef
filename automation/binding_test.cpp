// The library objects as a client sees them: through the registry, the
// runtime's creation by name or identity, dispatch by name and by dispid, and
// the interfaces' tables of methods.
//
// The module is loaded once per process and its library state is module-wide,
// so every test opens its own database file and closes it before it ends.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automation/interfaces.h"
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
    testing_support::TempDir dir;
    void SetUp() override
    {
        ::setenv("AUDIOLIB_REGISTRY", dir.file("registry").c_str(), 1);
        std::ostringstream out;
        ASSERT_EQ(audiolibrary2::registerComponent(kMediaTagModule, false, out), 0) << out.str();
        ASSERT_EQ(audiolibrary2::registerComponent(kLibraryModule, false, out), 0) << out.str();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override { CoUninitialize(); }
};
const auto* const registryEnvironment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

RegistryTree readTree()
{
    RegistryTree tree;
    EXPECT_EQ(Registry().read(tree), S_OK);
    return tree;
}

// --- a late-bound client ----------------------------------------------------

struct Var {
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
    Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
};

Var arg(LONG n) { return Var::number(n); }
Var arg(bool b)
{
    Var r;
    r.v.vt = VT_BOOL;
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
Var arg(const char* s) { return arg(std::string(s)); }

class Obj {
public:
    Obj() = default;
    explicit Obj(IDispatch* d) : d_(d, false) {}
    static Obj create(const char* name)
    {
        IDispatch* d = nullptr;
        std::u16string w = utf8ToUtf16(name);
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(w.c_str(), &clsid), S_OK) << name;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
                  S_OK)
            << name;
        return Obj(d);
    }
    IDispatch* get() const { return d_.get(); }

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
        std::vector<Var> args;
        (args.push_back(arg(std::forward<A>(a))), ...);
        return invokeId(id(name), flags, std::move(args));
    }
    Var invokeId(DISPID id, WORD flags, std::vector<Var> args) const
    {
        std::vector<VARIANT> rg;
        for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(it->v);
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{rg.data(), flags & DISPATCH_PROPERTYPUT ? &put : nullptr, static_cast<UINT>(rg.size()),
                          flags & DISPATCH_PROPERTYPUT ? 1u : 0u};
        Var result;
        EXCEPINFO info{};
        UINT argErr = 0;
        HRESULT hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result.v, &info, &argErr);
        clearExcepInfo(&info);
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
        if (d) d->AddRef();
        return Obj(d);
    }

private:
    ComPtr<IDispatch> d_;
};

// A library object on a fresh database, closed at the end of the test.
struct OpenLibrary {
    testing_support::TempDir dir;
    Obj lib = Obj::create("TarnAudioLibrary2.AudioLibrary2");
    OpenLibrary() { lib.call("DBOpen", dir.file("library.db")); }
    ~OpenLibrary()
    {
        lib.call("DBRollback");
        lib.call("DBClose");
    }
};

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
    out.insert(path);
    for (const std::string& name : tree.valueNames(path)) out.insert(path + " [" + name + "] = " + *tree.value(path, name));
    for (const std::string& sub : tree.subkeys(path)) dump(tree, path + "\\" + sub, out);
}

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
        dump(tree, std::string("Classes\\") + c.progId, got);
        dump(tree, std::string("Classes\\TarnAudioLibrary2.") + c.name, got);
        dump(tree, "Classes\\CLSID\\" + formatGuid(*c.clsid), got);
        EXPECT_EQ(got, expectedKeys(c)) << c.name;
    }
    const std::string lib = "Classes\\TypeLib\\" + formatGuid(LIBID_TarnAUDIOLIBRARY2Lib) + "\\2.0";
    EXPECT_EQ(tree.value(lib), "TarnAudioLibrary 2.0 Type Library");
    EXPECT_EQ(tree.value(lib + "\\0\\linux"), kLibraryModule);
}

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
    EXPECT_EQ(out.str(), "registered " + kLibraryModule + "\nunregistered " + kLibraryModule + "\n");

    ASSERT_EQ(audiolibrary2::registerComponent(kLibraryModule, false, out), 0);
    EXPECT_TRUE(readTree() == before);
}

TEST(Registration, AMissingModuleIsReportedAndChangesNothing)
{
    const RegistryTree before = readTree();
    std::ostringstream out;
    EXPECT_LT(audiolibrary2::registerComponent("/nonexistent/libnothing.so", false, out), 0);
    EXPECT_NE(out.str().find("cannot load /nonexistent/libnothing.so"), std::string::npos) << out.str();
    EXPECT_TRUE(readTree() == before);
}

}  // namespace
