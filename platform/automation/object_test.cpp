// Base types, reference counting, interface query, aggregation and the
// module's live-object count, over the test class built into this program.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/automation/object.h"
#include "platform/automation/testdata/calc.h"

using namespace automation;

namespace {

// This program is a module too: the in-process tests use its module object.
struct InProcessModule {
    // Runs during static initialization, so the class description is in place before main starts
    // any test.
    InProcessModule() { thisModule().init(calc::moduleDesc()); }
} inProcessModule;

// Creates without an outer object and asks for the unknown. EXPECT is used rather than ASSERT
// because ASSERT returns without a value and so only compiles in void functions; on failure the
// caller gets whatever p then holds.
ComPtr<IUnknown> makeCalc()
{
    ComPtr<IUnknown> p;
    EXPECT_EQ(ComObject<calc::CCalc>::create(nullptr, IID_IUnknown, p.putVoid()), S_OK);
    return p;
}

// The returned pointer owns one reference. Callers compare query(...).get() results within one
// expression, where the temporaries still hold their references until the comparison is done.
ComPtr<IUnknown> query(IUnknown* from, const IID& iid)
{
    ComPtr<IUnknown> out;
    EXPECT_EQ(from->QueryInterface(iid, out.putVoid()), S_OK);
    return out;
}

ComPtr<IUnknown> identity(IUnknown* p) { return query(p, IID_IUnknown); }

// ULONG reported after one more AddRef and Release, i.e. the current count.
ULONG refs(IUnknown* p)
{
    p->AddRef();
    // Release reports the count left after it, which equals the count before the AddRef. That
    // holds only while no other thread changes the count.
    return p->Release();
}

}  // namespace

TEST(GuidText, ParsesAndFormatsBracedHex)
{
    // The input mixes lower and upper case; formatting below gives back upper case throughout.
    auto g = parseGuid("{3d1c6a52-0b7e-4f37-9A61-2C8E4417B001}");
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, IID_ICalc);
    EXPECT_EQ(formatGuid(*g), "{3D1C6A52-0B7E-4F37-9A61-2C8E4417B001}");
    EXPECT_EQ(parseGuid(u"{3D1C6A52-0B7E-4F37-9A61-2C8E4417B001}"), g);
    // Each string breaks one rule: empty, no braces, a last group of 11 digits, then of 13, a plus
    // for a dash, a G that is no hex digit, and parentheses for braces.
    for (const char* bad : {"", "3D1C6A52-0B7E-4F37-9A61-2C8E4417B001", "{3D1C6A52-0B7E-4F37-9A61-2C8E4417B00}",
                            "{3D1C6A52-0B7E-4F37-9A61-2C8E4417B0011}", "{3D1C6A52+0B7E-4F37-9A61-2C8E4417B001}",
                            "{3D1C6A52-0B7E-4F37-9A61-2C8E4417B00G}", "(3D1C6A52-0B7E-4F37-9A61-2C8E4417B001)"})
        EXPECT_FALSE(parseGuid(bad)) << bad;
}

TEST(Bstr, IsLengthPrefixedAndNullIsEmpty)
{
    // The length is passed explicitly because a scan for the terminator would stop after "ab".
    BSTR b = SysAllocStringLen(u"ab\0cd", 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);  // embedded NUL kept
    EXPECT_EQ(b[5], u'\0');
    EXPECT_EQ(bstrView(b), std::u16string_view(u"ab\0cd", 5));
    SysFreeString(b);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    // With no source text the three counted units are expected to be zero, so the string has
    // length 3 rather than being empty.
    BSTR z = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(bstrView(z), std::u16string_view(u"\0\0\0", 3));
    SysFreeString(z);
    // Six characters up to and including the space take one UTF-16 unit each and the last one
    // takes two, which gives 8 units from 11 bytes of UTF-8.
    BSTR u = bstrFromUtf8("h\xc3\xa9llo \xf0\x9f\x8e\xb5");
    EXPECT_EQ(SysStringLen(u), 8u);  // the note is a surrogate pair
    EXPECT_EQ(bstrToUtf8(u), "h\xc3\xa9llo \xf0\x9f\x8e\xb5");
    SysFreeString(u);
}

TEST(VariantValue, ConvertsBetweenKinds)
{
    // One conversion and its outcome. asLong is read for the integer and bool targets and asText
    // for strings; neither is looked at when hr is a failure.
    struct Case {
        VARIANT in;
        VARTYPE to;
        HRESULT hr;
        LONG asLong;  // expected value when converted to an integer or bool
        const char16_t* asText;
    };
    auto i4 = [](LONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I4; x.lVal = v; return x; };
    auto i2 = [](SHORT v) { VARIANT x; VariantInit(&x); x.vt = VT_I2; x.iVal = v; return x; };
    auto bo = [](bool v) { VARIANT x; VariantInit(&x); x.vt = VT_BOOL; x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return x; };
    // The allocated string belongs to the variant and is freed by the VariantClear of c.in at the
    // end of the loop below.
    auto st = [](const char16_t* s) { VARIANT x; VariantInit(&x); x.vt = VT_BSTR; x.bstrVal = SysAllocString(s); return x; };
    VARIANT empty;
    VariantInit(&empty);
    // The numbers sit at the limits: 40000 is above the 32767 a VT_I2 can hold, and 2147483648 is
    // one above the largest LONG. The smallest LONG is spelled -2147483647 - 1 because the literal
    // 2147483648 does not fit an int. True becomes -1, the value of VARIANT_TRUE, not 1.
    std::vector<Case> cases = {
        {i4(7), VT_I2, S_OK, 7, nullptr},
        {i4(40000), VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {i2(-5), VT_I4, S_OK, -5, nullptr},
        {bo(true), VT_I4, S_OK, -1, nullptr},
        {i4(2), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {i4(0), VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {st(u" 123 "), VT_I4, S_OK, 123, nullptr},
        {st(u"-2147483648"), VT_I4, S_OK, -2147483647 - 1, nullptr},
        {st(u"2147483648"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {st(u"99999999999999999999999"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {st(u"12a"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {st(u""), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {st(u"TRUE"), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {st(u"maybe"), VT_BOOL, DISP_E_TYPEMISMATCH, 0, nullptr},
        {i4(-12), VT_BSTR, S_OK, 0, u"-12"},
        {bo(false), VT_BSTR, S_OK, 0, u"False"},
        {empty, VT_BSTR, S_OK, 0, u""},
        {empty, VT_I4, S_OK, 0, nullptr},
        {i4(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A reference, so that the VariantClear below clears the stored variant itself.
        Case& c = cases[i];
        VARIANT out;
        // An empty start value lets VariantClear run on out even after a conversion that failed.
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.to), c.hr) << "case " << i;
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.to) << "case " << i;
            if (c.to == VT_I2) {
                EXPECT_EQ(out.iVal, c.asLong) << "case " << i;
            } else if (c.to == VT_I4) {
                EXPECT_EQ(out.lVal, c.asLong) << "case " << i;
            } else if (c.to == VT_BOOL) {
                EXPECT_EQ(out.boolVal, c.asLong) << "case " << i;
            } else if (c.to == VT_BSTR) {
                EXPECT_EQ(bstrView(out.bstrVal), std::u16string_view(c.asText)) << "case " << i;
            }
        }
        VariantClear(&out);
        VariantClear(&c.in);
    }
}

TEST(VariantValue, ReadsThroughReferencesAndConvertsInPlace)
{
    LONG n = 41;
    VARIANT ref;
    VariantInit(&ref);
    // The variant carries the address of n, not a value, so the conversion has to follow the
    // pointer to find 41.
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &n;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(bstrView(out.bstrVal), u"41");
    // In place: the old string is released, the new value replaces it.
    ASSERT_EQ(VariantChangeType(&out, &out, 0, VT_I4), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 41);
    VARIANT bad;
    VariantInit(&bad);
    // A type code that VariantClear does not accept; it must report this rather than treat the
    // variant as empty.
    bad.vt = 0x77;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(InterfaceQuery, FollowsTheRulesOfIdentityReflexivitySymmetryAndTransitivity)
{
    auto obj = makeCalc();
    // Five interfaces, so the nested loops below try 5 * 5 * 5 = 125 routes from a through b to c.
    const IID* iids[] = {&IID_IUnknown, &IID_IDispatch, &IID_ICalc, &IID_IConnectionPointContainer,
                         &IID_ISupportErrorInfo};
    auto id = identity(obj.get());
    for (const IID* a : iids) {
        auto pa = query(obj.get(), *a);
        // identity: every interface answers the same unknown
        EXPECT_EQ(identity(pa.get()).get(), id.get());
        // reflexive: an interface answers itself
        EXPECT_EQ(query(pa.get(), *a).get(), pa.get());
        for (const IID* b : iids) {
            auto pb = query(pa.get(), *b);
            // symmetric: back from b to a gives a again
            EXPECT_EQ(query(pb.get(), *a).get(), pa.get());
            for (const IID* c : iids) {
                // transitive: a -> b -> c equals a -> c
                EXPECT_EQ(query(pb.get(), *c).get(), query(pa.get(), *c).get());
            }
        }
    }
    // A non-null start value shows that a failed query writes null; a pointer merely left alone
    // would fail the check below.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(obj->QueryInterface(IID_ICalc, nullptr), E_POINTER);
    ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(obj->QueryInterface(IID_ISupportErrorInfo, sei.putVoid()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_ICalc), S_OK);
    // S_FALSE is a success code, so a FAILED() test would not tell this answer from S_OK.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST(InterfaceQuery, CountsReferencesAcrossInterfacesAndThreads)
{
    // Counts are compared with this starting value, so the test does not depend on the module
    // being empty.
    long before = thisModule().objectCount();
    // The object comes back with one reference already held, as the count of 1 below shows. The
    // last raw->Release() gives it up.
    auto* object = ComObject<calc::CCalc>::createHeld();
    ASSERT_NE(object, nullptr);
    IUnknown* raw = object->nonDelegatingUnknown();
    EXPECT_EQ(thisModule().objectCount(), before + 1);
    EXPECT_EQ(refs(raw), 1u);
    ICalc* calc = nullptr;
    ASSERT_EQ(raw->QueryInterface(IID_ICalc, reinterpret_cast<void**>(&calc)), S_OK);
    EXPECT_EQ(refs(raw), 2u);  // one count for the whole object
    EXPECT_EQ(calc->Release(), 1u);

    // Each thread does balanced pairs, 80000 in total, so a count with lost updates would most
    // likely not end at 1. The reference held by the test keeps the count above zero meanwhile.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([raw] {
            for (int i = 0; i < 20000; ++i) {
                raw->AddRef();
                raw->Release();
            }
        });
    // All threads must be finished before refs() is used, since it is exact only when nobody else
    // is counting.
    for (auto& t : threads) t.join();
    EXPECT_EQ(refs(raw), 1u);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(thisModule().objectCount(), before);
}

namespace {

// An outer object that aggregates the test class: it answers ICalc through
// the inner object and has its own reference count.
struct Outer : IUnknown {
    // Starts at 1 for the test itself. It is a plain integer, so this type is for one thread only.
    ULONG count = 1;
    IUnknown* inner = nullptr;
    // Only the unknown is answered here, which makes this object the identity of the aggregate.
    // Other requests go to inner, which must be set by then; the interfaces it returns count on
    // this object, so no AddRef is added for them.
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown) {
            *out = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, out);
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }  // lives on the test's stack
};

}  // namespace

TEST(Aggregation, InnerDelegatesToOuterAndKeepsItsOwnCount)
{
    long before = thisModule().objectCount();
    Outer outer;
    void* p = reinterpret_cast<void*>(1);
    // Aggregating asks for the unknown only.
    EXPECT_EQ(ComObject<calc::CCalc>::create(&outer, IID_ICalc, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ClassFactory<calc::CCalc>::getClassObject(IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
    // outer.inner receives the inner object's own unknown. The test owns that reference and
    // releases it at the end.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    // A live class object is counted by the module too, so it must go before the count is compared
    // with before + 1.
    factory.reset();
    EXPECT_EQ(thisModule().objectCount(), before + 1);

    // The inner unknown is separate from the interfaces it hands out.
    ICalc* calc = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ICalc, reinterpret_cast<void**>(&calc)), S_OK);
    EXPECT_NE(static_cast<void*>(calc), static_cast<void*>(outer.inner));
    // Read after the query, which has already counted calc on the outer object, so only the
    // explicit AddRef shows up as a difference.
    ULONG outerBefore = outer.count;
    // Counting through the inner object's interfaces counts the outer one.
    calc->AddRef();
    EXPECT_EQ(outer.count, outerBefore + 1);
    calc->Release();
    // The identity of the aggregate is the outer object.
    IUnknown* unk = nullptr;
    // The request travels from calc to outer.QueryInterface, which answers with itself and adds a
    // reference.
    ASSERT_EQ(calc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, &outer);
    unk->Release();
    // The inner object's own methods see the aggregate as one object.
    VARIANT_BOOL same = VARIANT_FALSE;
    EXPECT_EQ(calc->SameObject(&outer, &same), S_OK);
    EXPECT_EQ(same, VARIANT_TRUE);
    calc->Release();
    // Back at the starting value: the references taken through calc and unk have been returned.
    // The inner unknown is released only after that, as calc lives inside the inner object.
    EXPECT_EQ(outer.count, 1u);
    // Releasing the inner unknown ends the inner object.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(thisModule().objectCount(), before);
}

TEST(ModuleObject, CountsLiveObjectsLocksAndFactories)
{
    // The counts below are absolute, so this test needs all objects of earlier tests in the same
    // process to be gone.
    ASSERT_EQ(thisModule().objectCount(), 0) << "an earlier test left an object alive";
    ASSERT_EQ(thisModule().canUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ComPtr<IUnknown> a, b;
    // One action with the object count and unload answer expected right after it. The steps build
    // on each other and must run in order.
    struct Step {
        const char* what;
        std::function<void()> act;
        long objects;
        HRESULT canUnload;
    };
    // The class object counts as one object and each instance adds one. A lock leaves the count
    // alone but blocks unloading: after everything is released there are 0 objects and still
    // S_FALSE. Unlocking needs a class object again, so S_OK comes only once that is released too.
    const Step steps[] = {
        {"get the class object",
         [&] { ASSERT_EQ(thisModule().getClassObject(CLSID_Calc, IID_IClassFactory, factory.putVoid()), S_OK); }, 1,
         S_FALSE},
        {"create one", [&] { ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, a.putVoid()), S_OK); }, 2,
         S_FALSE},
        {"create another", [&] { ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, b.putVoid()), S_OK); }, 3,
         S_FALSE},
        {"lock the server", [&] { ASSERT_EQ(factory->LockServer(1), S_OK); }, 3, S_FALSE},
        {"release everything", [&] { factory.reset(); a.reset(); b.reset(); }, 0, S_FALSE},  // still locked
        {"get the class object again",
         [&] { ASSERT_EQ(thisModule().getClassObject(CLSID_Calc, IID_IClassFactory, factory.putVoid()), S_OK); }, 1,
         S_FALSE},
        {"unlock the server", [&] { ASSERT_EQ(factory->LockServer(0), S_OK); }, 1, S_FALSE},
        {"release the class object", [&] { factory.reset(); }, 0, S_OK},
    };
    for (const Step& s : steps) {
        // An ASSERT that fails inside act leaves only that lambda; the loop goes on with the next
        // step.
        s.act();
        EXPECT_EQ(thisModule().objectCount(), s.objects) << s.what;
        EXPECT_EQ(thisModule().canUnloadNow(), s.canUnload) << s.what;
    }
    void* p = reinterpret_cast<void*>(1);
    // An interface id serves as a class id under which no class is found; p must be set to null.
    EXPECT_EQ(thisModule().getClassObject(IID_ICalc, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
}
