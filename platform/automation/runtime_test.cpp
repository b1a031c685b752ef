// Creation through the registry: a test class from the test module, by
// identity and by version-independent name; the result code of each way it
// can fail; modules loaded once and freed when unused.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>

#include "platform/automation/module_exports.h"
#include "platform/automation/object.h"
#include "platform/automation/registry.h"
#include "platform/automation/runtime.h"
#include "platform/automation/testdata/calc.h"
#include "testing/temp_dir.h"

using namespace automation;

namespace {

// The three identities differ only in their last byte (10, 11, 12), so a lookup that compared less
// than the whole identity would mix them up. None of them equals CLSID_Calc, and none is
// registered until a test calls registerClass.
const CLSID CLSID_Missing = {0x0BADC0DE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const CLSID CLSID_NoEntry = {0x0BADC0DE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
const CLSID CLSID_Nowhere = {0x0BADC0DE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 12}};

// Calls an entry point of a module through dlopen, as a registration tool does.
HRESULT callEntry(const char* path, const char* name)
{
    // RTLD_NOW makes an unresolved symbol fail here, as CO_E_DLLNOTFOUND, and not in the middle of
    // the call. RTLD_LOCAL keeps the module's symbols from being used to resolve those of objects
    // loaded later.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return CO_E_DLLNOTFOUND;
    // Registration and unregistration are both called through this one function type, so name must
    // be an entry point that takes no arguments and returns an HRESULT.
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(h, name));
    // The call has to finish before dlclose, which may unmap the code that fn points into.
    HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    ::dlclose(h);
    return hr;
}

// Gives each test its own registry file, in which the test module has already registered itself,
// and a thread that is initialised exactly once. Tests that change the initialisation count must
// leave it at one for TearDown.
class CreationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path goes into the environment before the module is called, because the module's
        // registration code finds the registry file through that variable. Set later, it would not
        // steer the registration below.
        registry_ = dir_.file("registry");
        ::setenv("AUDIOLIB_REGISTRY", registry_.c_str(), 1);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-written registry.
        ASSERT_EQ(callEntry(AL_TEST_MODULE, "DllRegisterServer"), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override
    {
        // The test body has returned by now and its local ComPtrs have released their objects, so
        // the module can go. Loaded modules belong to the process, and one left behind would still
        // be loaded when the next test starts.
        CoFreeUnusedLibraries();
        CoUninitialize();
        ::unsetenv("AUDIOLIB_REGISTRY");
    }
    // Reads the file again on each call, so the result is a snapshot that later registrations do
    // not change. EXPECT is used because gtest's ASSERT macros only work in functions that return
    // void.
    RegistryTree tree()
    {
        RegistryTree t;
        EXPECT_EQ(Registry(registry_).read(t), S_OK);
        return t;
    }
    // Writes just the module path that creation by identity looks up, with no name keys, so a
    // class added here cannot be found by name. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    void registerClass(const CLSID& clsid, const std::string& module)
    {
        ASSERT_EQ(Registry(registry_).update([&](RegistryTree& t) {
            t.setValue("Classes\\CLSID\\" + formatGuid(clsid) + "\\InprocServer32", "", module);
            return S_OK;
        }),
                  S_OK);
    }

    testing_support::TempDir dir_;
    std::string registry_;
};

}  // namespace

// SetUp has already run the registration. The class and name keys checked here come from the
// script in calc.cpp; the TypeLib and Interface keys are not in that script and are written by the
// module's registration of its type library.
TEST_F(CreationTest, RegistrationWritesTheClassKeysOnceAndUnregistrationRemovesThem)
{
    RegistryTree t = tree();
    std::string key = "Classes\\CLSID\\" + formatGuid(CLSID_Calc);
    EXPECT_EQ(t.value(key), "Calc Class");
    EXPECT_EQ(t.value(key + "\\ProgID"), "AlTest.Calc.1");
    EXPECT_EQ(t.value(key + "\\VersionIndependentProgID"), "AlTest.Calc");
    EXPECT_EQ(t.value(key + "\\InprocServer32"), AL_TEST_MODULE);
    EXPECT_EQ(t.value(key + "\\InprocServer32", "ThreadingModel"), "both");
    EXPECT_EQ(t.value("Classes\\AlTest.Calc\\CurVer"), "AlTest.Calc.1");
    std::string lib = "Classes\\TypeLib\\" + formatGuid(LIBID_CalcLib) + "\\1.0";
    EXPECT_EQ(t.value(lib), "Calc 1.0 Type Library");
    EXPECT_EQ(t.value(lib + "\\0\\linux"), AL_TEST_MODULE);
    EXPECT_EQ(t.value("Classes\\Interface\\" + formatGuid(IID_ICalc) + "\\TypeLib"), formatGuid(LIBID_CalcLib));

    // Registering over existing keys must give an equal tree, with nothing added, lost or changed.
    ASSERT_EQ(callEntry(AL_TEST_MODULE, "DllRegisterServer"), S_OK);
    EXPECT_TRUE(tree() == t);

    // The keys checked below are parents of those read above, so their absence proves that whole
    // subtrees went. Classes\CLSID stays because the script marks it "keep".
    ASSERT_EQ(callEntry(AL_TEST_MODULE, "DllUnregisterServer"), S_OK);
    RegistryTree after = tree();
    EXPECT_FALSE(after.hasKey(key));
    EXPECT_FALSE(after.hasKey("Classes\\AlTest.Calc"));
    EXPECT_FALSE(after.hasKey("Classes\\AlTest.Calc.1"));
    EXPECT_FALSE(after.hasKey("Classes\\TypeLib\\" + formatGuid(LIBID_CalcLib)));
    EXPECT_FALSE(after.hasKey("Classes\\Interface\\" + formatGuid(IID_ICalc)));
    EXPECT_TRUE(after.hasKey("Classes\\CLSID"));  // shared with other modules
}

TEST_F(CreationTest, CreatesByIdentityAndByName)
{
    ComPtr<IDispatch> byId;
    // byId stays alive to the end of the test; it is one of the two objects that get_Live counts
    // below.
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, byId.putVoid()), S_OK);
    CLSID clsid;
    // The lookup goes from AlTest.Calc through CurVer to AlTest.Calc.1 and then to its CLSID.
    ASSERT_EQ(CLSIDFromProgID(u"altest.calc", &clsid), S_OK);  // version-independent, any case
    EXPECT_EQ(clsid, CLSID_Calc);
    ASSERT_EQ(CLSIDFromProgID(u"AlTest.Calc.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Calc);
    ComPtr<ICalc> byName;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, byName.putVoid()), S_OK);
    LONG sum = 0;
    // The object came from the module: its own count of live objects is two.
    ASSERT_EQ(byName->get_Live(&sum), S_OK);
    EXPECT_EQ(sum, 2);
    // The calc code is linked into this program as well, with a module object of its own. A count
    // other than zero would mean that the loaded module had bound to the program's copy.
    EXPECT_EQ(thisModule().objectCount(), 0);  // not this program's
    LPOLESTR name = nullptr;
    // The answer is the versioned name, not AlTest.Calc. The string is allocated for the caller
    // and goes back through freeString.
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Calc, &name), S_OK);
    EXPECT_EQ(std::u16string_view(name), u"AlTest.Calc.1");
    freeString(name);

    // Dispatch by name through the loaded module's own type information.
    std::u16string member = u"ADD";
    // The names array takes pointers to writable text, hence a string variable and not a literal.
    // The member is declared as "Add", so finding "ADD" shows that case is ignored.
    LPOLESTR names[] = {member.data()};
    DISPID id = 0;
    ASSERT_EQ(byId->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    VARIANT args[2];
    // Automation passes positional arguments last first, which makes args[0] = 20 the b of Add and
    // args[1] = 21 its a. The sum is 41 in either order, so this test does not prove the order.
    for (int i = 0; i < 2; ++i) {
        VariantInit(&args[i]);
        args[i].vt = VT_I4;
        args[i].lVal = 20 + i;
    }
    // Two arguments, none of them named. The third parameter of Add is marked as the return value,
    // so it is not passed here and arrives in r.
    DISPPARAMS p{args, nullptr, 2, 0};
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(byId->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.lVal, 41);
}

TEST_F(CreationTest, EachFailureHasItsOwnResultCode)
{
    registerClass(CLSID_Missing, AL_TEST_MISSING_MODULE);
    registerClass(CLSID_NoEntry, AL_TEST_MODULE_NOENTRY);
    struct Case {
        const char* what;
        const CLSID* clsid;
        HRESULT hr;
    };
    // CLSID_Nowhere has to be unregistered while this table runs; it is registered only further
    // down, for another case.
    const Case cases[] = {
        {"not registered", &CLSID_Nowhere, REGDB_E_CLASSNOTREG},
        {"module missing", &CLSID_Missing, CO_E_DLLNOTFOUND},
        {"entry point missing", &CLSID_NoEntry, CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so the check for nullptr proves that a failed creation
        // clears the output.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), c.hr) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"AlTest.Nothing", &clsid), CO_E_CLASSSTRING);
    // A malformed identity gives the same code as an unknown name.
    EXPECT_EQ(CLSIDFromString(u"{not a guid}", &clsid), CO_E_CLASSSTRING);
    // A class the module does not serve, though registered to it.
    registerClass(CLSID_Nowhere, AL_TEST_MODULE);
    void* p = nullptr;
    // The module loads and its DllGetClassObject is found this time, so the code is the module's
    // own answer: its class table holds CLSID_Calc alone.
    EXPECT_EQ(CoCreateInstance(CLSID_Nowhere, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_CLASSNOTAVAILABLE);
    // Aggregation through creation asks for the unknown only.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&p);  // never called: refused first
    // The request is refused because outer is set while the interface asked for is not IUnknown.
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, outer, CLSCTX_INPROC_SERVER, IID_ICalc, &p), CLASS_E_NOAGGREGATION);
}

TEST_F(CreationTest, NothingIsCreatedBeforeInitialisation)
{
    // Undoes the initialisation made by SetUp. The calls below add two and take one away, which
    // leaves the one that TearDown removes.
    CoUninitialize();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    // Initialisation is counted: two need two to undo.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is a success code: the thread was already initialised, yet the call counts and needs
    // its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    ComPtr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, obj.putVoid()), S_OK);
}

TEST_F(CreationTest, DamagedRegistryIsAnErrorNotACrash)
{
    // Replaces the good file from SetUp. The errors expected below also show that lookups read the
    // file as it is now and not a copy kept from before.
    FILE* f = std::fopen(registry_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("audiolib-registry 1\nkey \"Classes\"\n", f);  // cut short
    std::fclose(f);
    void* p = nullptr;
    // Damage must not look like absence: REGDB_E_CLASSNOTREG here would hide a broken file behind
    // an unregistered class.
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_READREGDB);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"AlTest.Calc", &clsid), REGDB_E_READREGDB);
}

TEST_F(CreationTest, ModulesLoadOnceAndUnloadWhenUnused)
{
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, a.putVoid()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, b.putVoid()), S_OK);
    EXPECT_TRUE(moduleLoaded(AL_TEST_MODULE));
    // Both objects share the one loaded module: its count says two.
    ComPtr<ICalc> calc;
    // This is another reference to the object behind a, not a third object, so the live count
    // stays at two.
    ASSERT_EQ(a->QueryInterface(IID_ICalc, calc.putVoid()), S_OK);
    LONG live = 0;
    ASSERT_EQ(calc->get_Live(&live), S_OK);
    EXPECT_EQ(live, 2);
    // Without this reset the object behind a would outlive a.reset() below and keep the module in
    // use.
    calc.reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(moduleLoaded(AL_TEST_MODULE));  // still in use
    a.reset();
    b.reset();
    // A class object held by the client keeps it loaded too.
    ComPtr<IClassFactory> factory;
    // No object exists at this point, so the factory reference alone has to hold the module.
    ASSERT_EQ(CoGetClassObject(CLSID_Calc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.putVoid()), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(moduleLoaded(AL_TEST_MODULE));
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(moduleLoaded(AL_TEST_MODULE));
    // And it loads again when needed.
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, a.putVoid()), S_OK);
    EXPECT_TRUE(moduleLoaded(AL_TEST_MODULE));
}

TEST_F(CreationTest, RegisteredTypeLibraryLoadsFromItsModule)
{
    ComPtr<ITypeLib> lib;
    // Asks for version 1.0, the one that the test module registers, with locale 0.
    ASSERT_EQ(LoadRegTypeLib(LIBID_CalcLib, 1, 0, 0, lib.put()), S_OK);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ICalcEvents, ti.put()), S_OK);
    BSTR doc = nullptr;
    // Member id 1 of the event interface is Ping. Its text was put together by the method helper
    // in calc.cpp, and outputs that are not wanted are passed as nullptr.
    ASSERT_EQ(ti->GetDocumentation(1, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(bstrView(doc), u"method Ping");
    SysFreeString(doc);
    // The library objects are this program's: the module can go.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(moduleLoaded(AL_TEST_MODULE));
    // The three are ICalc, _ICalcEvents and the Calc class, still readable after the module has
    // gone.
    EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
    EXPECT_EQ(LoadRegTypeLib(LIBID_CalcLib, 2, 0, 0, lib.put()), TYPE_E_LIBNOTREGISTERED);
}
