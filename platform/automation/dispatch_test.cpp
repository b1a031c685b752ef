// Dispatch through the type information: names to ids, invoke with every
// argument kind, outs by reference, retval, and the error results; and the
// connection point of the test class.
#include <gtest/gtest.h>

#include <vector>

#include "platform/automation/object.h"
#include "platform/automation/testdata/calc.h"

using namespace automation;

namespace {

// A VARIANT that releases what it holds.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

VARIANT i4(LONG n) { VARIANT v; VariantInit(&v); v.vt = VT_I4; v.lVal = n; return v; }
VARIANT i2(SHORT n) { VARIANT v; VariantInit(&v); v.vt = VT_I2; v.iVal = n; return v; }
VARIANT boolean(bool b) { VARIANT v; VariantInit(&v); v.vt = VT_BOOL; v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; return v; }
// Borrowed string: the caller of Invoke keeps ownership, the test frees it.
VARIANT str(BSTR b) { VARIANT v; VariantInit(&v); v.vt = VT_BSTR; v.bstrVal = b; return v; }
VARIANT ref(VARTYPE vt, void* p) { VARIANT v; VariantInit(&v); v.vt = VT_BYREF | vt; v.byref = p; return v; }
VARIANT unk(IUnknown* p) { VARIANT v; VariantInit(&v); v.vt = VT_UNKNOWN; v.punkVal = p; return v; }

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ComObject<calc::CCalc>::create(nullptr, IID_IDispatch, disp_.putVoid()), S_OK);
    }

    // Arguments in call order; reversed into rgvarg here.
    HRESULT call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result, UINT* argErr = nullptr,
                 std::vector<DISPID> named = {}, EXCEPINFO* info = nullptr)
    {
        std::vector<VARIANT> rg(args.rbegin(), args.rend());
        // Named arguments come first in rgvarg, in the order of `named`; the
        // test passes them at the end of `args` in that same order reversed.
        DISPPARAMS p{rg.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(rg.size()),
                     static_cast<UINT>(named.size())};
        UINT dummy = 9999;
        return disp_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, info, argErr ? argErr : &dummy);
    }

    DISPID idOf(const char16_t* name)
    {
        std::u16string n(name);
        LPOLESTR names[1] = {n.data()};
        DISPID id = 12345;
        EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << "name";
        return id;
    }

    ComPtr<IDispatch> disp_;
};

}  // namespace

TEST_F(DispatchTest, NamesMapToIdsInAnyCase)
{
    struct Case {
        const char16_t* name;
        DISPID id;
    };
    for (Case c : {Case{u"Add", 1}, Case{u"add", 1}, Case{u"ADD", 1}, Case{u"concat", 2}, Case{u"NaMe", 10},
                   Case{u"sPLIT", 5}, Case{u"live", 16}})
        EXPECT_EQ(idOf(c.name), c.id) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));

    // Parameter names give their positions; an unknown one is -1.
    std::u16string member = u"split", p1 = u"HEAD", p2 = u"text", p3 = u"nosuch";
    LPOLESTR names[] = {member.data(), p1.data(), p2.data(), p3.data()};
    DISPID ids[4];
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 4, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);
    EXPECT_EQ(ids[3], DISPID_UNKNOWN);

    std::u16string unknown = u"Subtract";
    LPOLESTR one[] = {unknown.data()};
    DISPID id = 0;
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, one, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(DispatchTest, InvokesWithEveryArgumentKind)
{
    Var r;
    ASSERT_EQ(call(1, DISPATCH_METHOD, {i4(40), i4(2)}, &r.v), S_OK);
    EXPECT_EQ(r.v.vt, VT_I4);
    EXPECT_EQ(r.v.lVal, 42);
    VariantClear(&r.v);

    // Arguments are converted to the declared types: a 2-byte integer and a
    // numeric string for longs.
    BSTR seven = SysAllocString(u"7");
    ASSERT_EQ(call(1, DISPATCH_METHOD, {i2(-3), str(seven)}, &r.v), S_OK);
    EXPECT_EQ(r.v.lVal, 4);
    VariantClear(&r.v);

    BSTR a = SysAllocString(u"ab"), b = SysAllocString(u"cd");
    ASSERT_EQ(call(2, DISPATCH_METHOD, {str(a), str(b)}, &r.v), S_OK);
    EXPECT_EQ(r.v.vt, VT_BSTR);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"abcd");
    VariantClear(&r.v);
    // A null string is the empty string; numbers become text.
    ASSERT_EQ(call(2, DISPATCH_METHOD, {str(nullptr), i4(5)}, &r.v), S_OK);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"5");
    VariantClear(&r.v);

    ASSERT_EQ(call(3, DISPATCH_METHOD, {boolean(false)}, &r.v), S_OK);
    EXPECT_EQ(r.v.vt, VT_BOOL);
    EXPECT_EQ(r.v.boolVal, VARIANT_TRUE);  // all 16 bits
    VariantClear(&r.v);

    ASSERT_EQ(call(4, DISPATCH_METHOD, {i2(-32768)}, &r.v), S_OK);
    EXPECT_EQ(r.v.lVal, -32768);  // sign kept through the word it is passed in
    VariantClear(&r.v);

    // An interface in, and an interface of a named type out.
    ASSERT_EQ(call(12, DISPATCH_METHOD, {unk(disp_.get())}, &r.v), S_OK);
    EXPECT_EQ(r.v.boolVal, VARIANT_TRUE);
    VariantClear(&r.v);
    ASSERT_EQ(call(11, DISPATCH_PROPERTYGET, {}, &r.v), S_OK);
    ASSERT_EQ(r.v.vt, VT_DISPATCH);
    EXPECT_EQ(r.v.pdispVal, disp_.get());
    VariantClear(&r.v);

    // A VARIANT retval keeps the kind the member chose.
    ASSERT_EQ(call(14, DISPATCH_METHOD, {i4(2)}, &r.v), S_OK);
    EXPECT_EQ(r.v.vt, VT_BSTR);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"forty-two");
    VariantClear(&r.v);
    ASSERT_EQ(call(14, DISPATCH_METHOD, {i4(1)}, nullptr), S_OK);  // result not wanted: released

    // Eight parameters of mixed widths: the last ones are passed on the stack.
    BSTR four = SysAllocString(u"four");
    ASSERT_EQ(call(17, DISPATCH_METHOD, {i2(-1), i4(2), boolean(true), str(four), i2(3), i4(5), boolean(true)}, &r.v),
              S_OK);
    EXPECT_EQ(r.v.lVal, -1000000 + 200000 + 10000 + 4000 + 300 + 50 + 1);
    SysFreeString(four);

    SysFreeString(seven);
    SysFreeString(a);
    SysFreeString(b);
}

TEST_F(DispatchTest, PropertiesGetAndPut)
{
    BSTR name = SysAllocString(u"calc");
    DISPID put = DISPID_PROPERTYPUT;
    EXPECT_EQ(call(10, DISPATCH_PROPERTYPUT, {str(name)}, nullptr, nullptr, {put}), S_OK);
    Var r;
    ASSERT_EQ(call(10, DISPATCH_PROPERTYGET, {}, &r.v), S_OK);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"calc");
    VariantClear(&r.v);
    // Clients that go by name often ask for "method or get".
    ASSERT_EQ(call(10, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r.v), S_OK);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"calc");
    VariantClear(&r.v);
    // A put without the named argument takes the value positionally.
    BSTR other = SysAllocString(u"other");
    EXPECT_EQ(call(10, DISPATCH_PROPERTYPUT, {str(other)}, nullptr), S_OK);
    ASSERT_EQ(call(10, DISPATCH_PROPERTYGET, {}, &r.v), S_OK);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"other");
    // Live has no put, and a get is not a method.
    EXPECT_EQ(call(16, DISPATCH_PROPERTYPUT, {i4(1)}, nullptr, nullptr, {put}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(call(16, DISPATCH_METHOD, {}, nullptr), DISP_E_MEMBERNOTFOUND);
    SysFreeString(name);
    SysFreeString(other);
}

TEST_F(DispatchTest, OutValuesGoBackByReference)
{
    BSTR text = SysAllocString(u"hello world");
    LONG length = -1;
    BSTR head = SysAllocString(u"old value, released on return");
    Var r;
    ASSERT_EQ(call(5, DISPATCH_METHOD, {str(text), ref(VT_I4, &length), ref(VT_BSTR, &head)}, &r.v), S_OK);
    EXPECT_EQ(length, 11);
    EXPECT_EQ(bstrView(head), u"hello");
    EXPECT_EQ(r.v.vt, VT_BOOL);
    EXPECT_EQ(r.v.boolVal, VARIANT_FALSE);
    VariantClear(&r.v);

    // Outs may also go to VARIANTs by reference; they then take the declared kind.
    Var lengthOut, headOut;
    ASSERT_EQ(call(5, DISPATCH_METHOD, {str(nullptr), ref(VT_VARIANT, &lengthOut.v), ref(VT_VARIANT, &headOut.v)},
                   &r.v),
              S_OK);
    EXPECT_EQ(lengthOut.v.vt, VT_I4);
    EXPECT_EQ(lengthOut.v.lVal, 0);
    EXPECT_EQ(headOut.v.vt, VT_BSTR);
    EXPECT_EQ(r.v.boolVal, VARIANT_TRUE);
    VariantClear(&r.v);

    // in/out: the value goes in and comes back changed.
    LONG value = 21;
    ASSERT_EQ(call(6, DISPATCH_METHOD, {ref(VT_I4, &value)}, nullptr), S_OK);
    EXPECT_EQ(value, 42);
    Var boxed;
    boxed.v = boolean(true);  // converted in: -1
    ASSERT_EQ(call(6, DISPATCH_METHOD, {ref(VT_VARIANT, &boxed.v)}, nullptr), S_OK);
    EXPECT_EQ(boxed.v.vt, VT_I4);
    EXPECT_EQ(boxed.v.lVal, -2);

    // An out must be a reference of its own type or to a VARIANT.
    SHORT wrong = 0;
    UINT argErr = 99;
    EXPECT_EQ(call(5, DISPATCH_METHOD, {str(text), ref(VT_I2, &wrong), ref(VT_BSTR, &head)}, &r.v, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);  // rgvarg index: the middle argument of three
    EXPECT_EQ(call(6, DISPATCH_METHOD, {i4(3)}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    SysFreeString(text);
    SysFreeString(head);
}

TEST_F(DispatchTest, NamedArgumentsGoToTheirPositions)
{
    // Add(b := 2, a := 40): named arguments fill positions 1 and 0.
    Var r;
    std::vector<VARIANT> args = {i4(40), i4(2)};  // reversed: rgvarg[0] = 2 (b), rgvarg[1] = 40 (a)
    ASSERT_EQ(call(1, DISPATCH_METHOD, args, &r.v, nullptr, {1, 0}), S_OK);
    EXPECT_EQ(r.v.lVal, 42);

    BSTR x = SysAllocString(u"x"), y = SysAllocString(u"y");
    // Concat("x", b := "y"): one positional, one named.
    ASSERT_EQ(call(2, DISPATCH_METHOD, {str(x), str(y)}, &r.v, nullptr, {1}), S_OK);
    EXPECT_EQ(bstrView(r.v.bstrVal), u"xy");
    VariantClear(&r.v);
    UINT argErr = 99;
    // A named position that does not exist, or that a positional one took.
    EXPECT_EQ(call(2, DISPATCH_METHOD, {str(x), str(y)}, &r.v, &argErr, {7}), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(call(2, DISPATCH_METHOD, {str(x), str(y)}, &r.v, &argErr, {0}), DISP_E_PARAMNOTFOUND);
    SysFreeString(x);
    SysFreeString(y);
}

TEST_F(DispatchTest, ErrorsHaveTheirResultCodes)
{
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<VARIANT> args;
        HRESULT hr;
        UINT argErr;  // 9999: not set
    };
    static BSTR notANumber = SysAllocString(u"forty");
    std::vector<Case> cases = {
        {"unknown id", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 9999},
        {"too few", 1, DISPATCH_METHOD, {i4(1)}, DISP_E_BADPARAMCOUNT, 9999},
        {"too many", 1, DISPATCH_METHOD, {i4(1), i4(2), i4(3)}, DISP_E_BADPARAMCOUNT, 9999},
        {"retval passed as argument", 3, DISPATCH_METHOD, {boolean(true), boolean(true)}, DISP_E_BADPARAMCOUNT, 9999},
        {"text for a long", 1, DISPATCH_METHOD, {i4(1), str(notANumber)}, DISP_E_TYPEMISMATCH, 0},
        {"object for a long", 1, DISPATCH_METHOD, {unk(nullptr), i4(1)}, DISP_E_TYPEMISMATCH, 1},
        {"too big for a short", 4, DISPATCH_METHOD, {i4(70000)}, DISP_E_OVERFLOW, 0},
        {"number for an interface", 12, DISPATCH_METHOD, {i4(1)}, DISP_E_TYPEMISMATCH, 0},
        {"put on a method", 1, DISPATCH_PROPERTYPUT, {i4(1), i4(2)}, DISP_E_MEMBERNOTFOUND, 9999},
    };
    for (Case& c : cases) {
        UINT argErr = 9999;
        Var r;
        EXPECT_EQ(call(c.id, c.flags, c.args, &r.v, &argErr), c.hr) << c.what;
        EXPECT_EQ(argErr, c.argErr) << c.what;
        EXPECT_EQ(r.v.vt, VT_EMPTY) << c.what;
    }
    // A failing member: its code travels in the exception information.
    EXCEPINFO info{};
    EXPECT_EQ(call(13, DISPATCH_METHOD, {}, nullptr, nullptr, {}, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, E_FAIL);
    EXPECT_EQ(bstrView(info.bstrSource), u"ICalc");
    clearExcepInfo(&info);
    EXPECT_EQ(call(13, DISPATCH_METHOD, {}, nullptr), E_FAIL);
    EXPECT_EQ(disp_->Invoke(1, IID_ICalc, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, TypeInfoOfTheObjectDescribesAndInvokes)
{
    UINT n = 0;
    ASSERT_EQ(disp_->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 1u);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(disp_->GetTypeInfo(0, 0, ti.put()), S_OK);
    EXPECT_EQ(disp_->GetTypeInfo(1, 0, ti.put()), DISP_E_BADINDEX);
    ASSERT_EQ(disp_->GetTypeInfo(0, 0, ti.put()), S_OK);
    // The same dispatch, reached through the type info on the vtable interface.
    ComPtr<ICalc> calc;
    ASSERT_EQ(disp_->QueryInterface(IID_ICalc, calc.putVoid()), S_OK);
    VARIANT args[2] = {i4(5), i4(6)};
    DISPPARAMS p{args, nullptr, 2, 0};
    Var r;
    ASSERT_EQ(ti->Invoke(calc.get(), 1, DISPATCH_METHOD, &p, &r.v, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.v.lVal, 11);
}

namespace {

// A client sink for the test class's event interface; counts calls.
struct Sink : IDispatch {
    ULONG count = 1;
    int calls = 0;
    IConnectionPoint* unadviseFrom = nullptr;  // when set, the sink unadvises itself on its first call
    DWORD cookie = 0;
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ICalcEvents) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override
    {
        EXPECT_EQ(id, 1);
        EXPECT_EQ(iid, IID_NULL);
        EXPECT_EQ(lcid, LOCALE_USER_DEFAULT);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_EQ(p->cArgs, 0u);
        ++calls;
        if (unadviseFrom) std::exchange(unadviseFrom, nullptr)->Unadvise(cookie);
        return S_OK;
    }
};

struct NotASink : IUnknown {
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        *out = iid == IID_IUnknown ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

}  // namespace

TEST_F(DispatchTest, ConnectionPointKeepsAGrowingSinkList)
{
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(disp_->QueryInterface(IID_IConnectionPointContainer, cpc.putVoid()), S_OK);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_ICalc, cp.put()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(cpc->FindConnectionPoint(IID_ICalcEvents, cp.put()), S_OK);
    IID iid;
    ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_ICalcEvents);

    Sink a, b, c;
    NotASink stranger;
    DWORD ca = 0, cb = 0, cc = 0, cs = 77;
    EXPECT_EQ(cp->Advise(&stranger, &cs), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cs, 0u);
    ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
    ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
    EXPECT_NE(ca, 0u);
    EXPECT_NE(ca, cb);
    EXPECT_EQ(a.count, 2u);  // the point holds a reference

    Var r;
    ASSERT_EQ(call(15, DISPATCH_METHOD, {}, &r.v), S_OK);  // Fire
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);

    // Unadvise empties a slot; the next Advise reuses it, and an empty slot is skipped.
    ASSERT_EQ(cp->Unadvise(ca), S_OK);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(1000), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(call(15, DISPATCH_METHOD, {}, &r.v), S_OK);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 2);
    ASSERT_EQ(cp->Advise(&c, &cc), S_OK);
    EXPECT_EQ(cc, ca);

    ComPtr<IEnumConnections> e;
    ASSERT_EQ(cp->EnumConnections(e.put()), S_OK);
    CONNECTDATA d[3];
    ULONG got = 0;
    EXPECT_EQ(e->Next(3, d, &got), S_FALSE);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(d[0].dwCookie, cc);  // list order: the reused slot first
    EXPECT_EQ(d[1].dwCookie, cb);
    for (ULONG i = 0; i < got; ++i) d[i].pUnk->Release();
    e.reset();

    // A sink that unadvises while it is being called: the others still get the event.
    c.unadviseFrom = cp.get();
    c.cookie = cc;
    ASSERT_EQ(call(15, DISPATCH_METHOD, {}, &r.v), S_OK);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(b.calls, 3);
    EXPECT_EQ(c.count, 1u);
    ASSERT_EQ(cp->Unadvise(cb), S_OK);
    EXPECT_EQ(b.count, 1u);

    // The point keeps its container alive.
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_EQ(back.get(), cpc.get());
}

namespace {

struct SmallContainer : ConnectionPointContainerImpl, ObjectBase {
    SmallContainer() : point(this, IID_ICalcEvents, 2) { addConnectionPoint(&point); }
    static std::span<const InterfaceEntry> interfaces()
    {
        static const InterfaceEntry t[] = {entry<SmallContainer, IConnectionPointContainer>(IID_IConnectionPointContainer)};
        return t;
    }
    ConnectionPoint point;
};

}  // namespace

TEST(ConnectionPointLimit, RefusesSinksPastItsLimit)
{
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(ComObject<SmallContainer>::create(nullptr, IID_IConnectionPointContainer, cpc.putVoid()), S_OK);
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(cpc->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* cp = nullptr;
    ULONG got = 0;
    ASSERT_EQ(points->Next(1, &cp, &got), S_OK);
    ASSERT_EQ(got, 1u);
    Sink a, b, c;
    DWORD k1, k2, k3;
    ASSERT_EQ(cp->Advise(&a, &k1), S_OK);
    ASSERT_EQ(cp->Advise(&b, &k2), S_OK);
    EXPECT_EQ(cp->Advise(&c, &k3), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(c.count, 1u);  // no reference kept
    ASSERT_EQ(cp->Unadvise(k1), S_OK);
    EXPECT_EQ(cp->Advise(&c, &k3), S_OK);  // a freed slot is usable again
    EXPECT_EQ(k3, k1);
    cp->Release();
    points.reset();
    cpc.reset();
    // The container is gone: its point released the sinks.
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(c.count, 1u);
}
