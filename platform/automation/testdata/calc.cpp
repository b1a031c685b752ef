/*
 * Implements the Calc test class and the data that describes it to the runtime. The type library
 * built here repeats the methods of ICalc for calls by name, and the registry script ties the
 * class identity to the module; moduleDesc joins both with the class factory. A change to a
 * method's id, order or parameters in ICalc has to be made in typeLibrary too. Methods that hand
 * back a value test the output pointer before writing, and strings they return are new allocations
 * that the caller frees.
 */
#include "platform/automation/testdata/calc.h"

#include <string>

// The four identities differ only in their last byte. A const at namespace scope is private to its
// source file by default; the extern declarations in calc.h are what make these visible elsewhere.
const IID IID_ICalc = {0x3D1C6A52, 0x0B7E, 0x4F37, {0x9A, 0x61, 0x2C, 0x8E, 0x44, 0x17, 0xB0, 0x01}};
const IID IID_ICalcEvents = {0x3D1C6A52, 0x0B7E, 0x4F37, {0x9A, 0x61, 0x2C, 0x8E, 0x44, 0x17, 0xB0, 0x02}};
const CLSID CLSID_Calc = {0x3D1C6A52, 0x0B7E, 0x4F37, {0x9A, 0x61, 0x2C, 0x8E, 0x44, 0x17, 0xB0, 0x03}};
const GUID LIBID_CalcLib = {0x3D1C6A52, 0x0B7E, 0x4F37, {0x9A, 0x61, 0x2C, 0x8E, 0x44, 0x17, 0xB0, 0x04}};

namespace calc {

using namespace automation;

TypeLibInfo typeLibrary()
{
    constexpr USHORT in = PARAMFLAG_FIN;
    constexpr USHORT out = PARAMFLAG_FOUT;
    // Marks the output that becomes the result of a call through Invoke; a plain out parameter
    // stays an argument.
    constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // Builds the help text from the name, so Ping gets "method Ping", the text that the type
    // library test reads back.
    auto method = [](DISPID id, const char16_t* name, std::vector<ParamInfo> params) {
        return MemberInfo{id, INVOKE_FUNC, name, std::u16string(u"method ") + name, std::move(params)};
    };
    TypeLibInfo lib;
    lib.name = u"CalcLib";
    lib.libid = LIBID_CalcLib;
    lib.help = u"Calc 1.0 Type Library";
    lib.major = 1;
    lib.minor = 0;

    InterfaceInfo calc;
    calc.name = u"ICalc";
    calc.iid = IID_ICalc;
    calc.help = u"ICalc Interface";
    calc.kind = TKIND_INTERFACE;
    // Dual means callable both through the virtual functions and through Invoke.
    calc.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    calc.parent = IID_IDispatch;
    // Listed in the order in which ICalc declares its functions. Name appears twice under id 10,
    // and only the invoke kind tells reading from writing.
    calc.members = {
        method(1, u"Add", {{u"a", VT_I4, in}, {u"b", VT_I4, in}, {u"sum", VT_I4, ret}}),
        method(2, u"Concat", {{u"a", VT_BSTR, in}, {u"b", VT_BSTR, in}, {u"joined", VT_BSTR, ret}}),
        method(3, u"Negate", {{u"v", VT_BOOL, in}, {u"result", VT_BOOL, ret}}),
        method(4, u"Widen", {{u"s", VT_I2, in}, {u"result", VT_I4, ret}}),
        method(5, u"Split",
               {{u"text", VT_BSTR, in}, {u"length", VT_I4, out}, {u"head", VT_BSTR, out}, {u"empty", VT_BOOL, ret}}),
        method(6, u"Twice", {{u"value", VT_I4, static_cast<USHORT>(in | out)}}),
        MemberInfo{10, INVOKE_PROPERTYGET, u"Name", u"property Name", {{u"name", VT_BSTR, ret}}},
        MemberInfo{10, INVOKE_PROPERTYPUT, u"Name", u"property Name", {{u"newValue", VT_BSTR, in}}},
        MemberInfo{11, INVOKE_PROPERTYGET, u"Self", u"property Self", {{u"self", VT_DISPATCH, ret, IID_ICalc}}},
        method(12, u"SameObject", {{u"other", VT_UNKNOWN, in}, {u"same", VT_BOOL, ret}}),
        method(13, u"Fail", {}),
        method(14, u"Describe", {{u"kind", VT_I4, in}, {u"value", VT_VARIANT, ret}}),
        method(15, u"Fire", {}),
        MemberInfo{16, INVOKE_PROPERTYGET, u"Live", u"property Live", {{u"objects", VT_I4, ret}}},
        method(17, u"Mix",
               {{u"a", VT_I2, in}, {u"b", VT_I4, in}, {u"c", VT_BOOL, in}, {u"d", VT_BSTR, in}, {u"e", VT_I2, in},
                {u"f", VT_I4, in}, {u"g", VT_BOOL, in}, {u"out", VT_I4, ret}}),
    };

    // A dispatch interface with no C++ declaration: a client's sink receives Ping by its id, 1,
    // which is the number CCalc::Fire sends.
    InterfaceInfo events;
    events.name = u"_ICalcEvents";
    events.iid = IID_ICalcEvents;
    events.help = u"_ICalcEvents Interface";
    events.kind = TKIND_DISPATCH;
    events.parent = IID_IDispatch;
    events.members = {method(1, u"Ping", {})};

    CoclassInfo cls;
    cls.name = u"Calc";
    cls.clsid = CLSID_Calc;
    cls.help = u"Calc Class";
    // Both entries are defaults without conflict: ICalc is the default interface that the class
    // implements, _ICalcEvents the default one that it calls on its clients.
    cls.interfaces = {{IID_ICalc, IMPLTYPEFLAG_FDEFAULT}, {IID_ICalcEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};

    // This order fixes the type info numbers: ICalc is 0, _ICalcEvents 1 and, after the
    // interfaces, the Calc class 2.
    lib.interfaces = {calc, events};
    lib.coclasses = {cls};
    return lib;
}

// Names between percent signs are replaced during registration; LIBID comes from moduleDesc. As a
// raw string, the script holds its backslashes singly. "keep" protects Classes\CLSID, the parent
// shared with other classes, when this class is unregistered.
const char* const kRegistrationScript = R"(# the test class
key Classes\AlTest.Calc.1 = "Calc Class"
key Classes\AlTest.Calc.1\CLSID = %CLSID%
key Classes\AlTest.Calc = "Calc Class"
key Classes\AlTest.Calc\CLSID = %CLSID%
key Classes\AlTest.Calc\CurVer = AlTest.Calc.1
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Calc Class"
key Classes\CLSID\%CLSID%\ProgID = AlTest.Calc.1
key Classes\CLSID\%CLSID%\VersionIndependentProgID = AlTest.Calc
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = both
key Classes\CLSID\%CLSID%\TypeLib = %LIBID%
)";

// The description points at the library, the class table and the scripts, so all are static and
// live as long as it does. They are built on the first call, and later calls return the same
// object.
const ModuleDesc& moduleDesc()
{
    static const TypeLibInfo lib = typeLibrary();
    // The 101 here and in the script table must agree: it links the class to its registration
    // script.
    static const ClassEntry classes[] = {{&CLSID_Calc, &ClassFactory<CCalc>::getClassObject, 101}};
    static const ScriptResource scripts[] = {{101, kRegistrationScript}};
    static const ModuleDesc desc{&lib, classes, scripts, {{"LIBID", formatGuid(LIBID_CalcLib)}}};
    return desc;
}

// The connection point is a member registered by address, so it lives exactly as long as the
// object that lists it.
CCalc::CCalc() : events_(this, IID_ICalcEvents) { addConnectionPoint(&events_); }

CCalc::~CCalc() { SysFreeString(name_); }

// ICalc derives from IDispatch, so one base serves both identities and a client gets the same
// pointer for either.
std::span<const InterfaceEntry> CCalc::interfaces()
{
    static const InterfaceEntry t[] = {
        entry<CCalc, ICalc>(IID_ICalc),
        entry<CCalc, ICalc>(IID_IDispatch),
        entry<CCalc, IConnectionPointContainer>(IID_IConnectionPointContainer),
        entry<CCalc, ISupportErrorInfo>(IID_ISupportErrorInfo),
    };
    return t;
}

// Adds as unsigned because signed overflow is undefined in C++: 2147483647 + 1 wraps to
// -2147483648.
HRESULT CCalc::Add(LONG a, LONG b, LONG* sum)
{
    if (!sum) return E_POINTER;
    *sum = static_cast<LONG>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    return S_OK;
}

HRESULT CCalc::Concat(BSTR a, BSTR b, BSTR* joined)
{
    if (!joined) return E_POINTER;
    std::u16string s(bstrView(a));
    s += bstrView(b);
    *joined = allocBstr(s);
    return S_OK;
}

// Any non-zero input counts as true. VARIANT_TRUE is -1, so a plain ! would not do, as it yields
// 1.
HRESULT CCalc::Negate(VARIANT_BOOL v, VARIANT_BOOL* result)
{
    if (!result) return E_POINTER;
    *result = v ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

HRESULT CCalc::Widen(SHORT s, LONG* result)
{
    if (!result) return E_POINTER;
    *result = s;
    return S_OK;
}

// "ab cd" gives length 5, head "ab" and empty false. Without a space, find returns npos and the
// head is the whole text. All three pointers are tested first, so a refused call writes nothing.
HRESULT CCalc::Split(BSTR text, LONG* length, BSTR* head, VARIANT_BOOL* empty)
{
    if (!length || !head || !empty) return E_POINTER;
    auto v = bstrView(text);
    *length = static_cast<LONG>(v.size());
    *head = allocBstr(v.substr(0, v.find(u' ')));
    *empty = v.empty() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// The one in/out parameter: the caller must set the value before the call, and 21 comes back as
// 42.
HRESULT CCalc::Twice(LONG* value)
{
    if (!value) return E_POINTER;
    *value *= 2;
    return S_OK;
}

HRESULT CCalc::get_Name(BSTR* name)
{
    if (!name) return E_POINTER;
    *name = allocBstr(bstrView(name_));
    return S_OK;
}

HRESULT CCalc::put_Name(BSTR name)
{
    SysFreeString(name_);
    // Keeps a copy, since the string passed in remains the caller's.
    name_ = allocBstr(bstrView(name));
    return S_OK;
}

// The reference added here belongs to the caller, who must release it.
HRESULT CCalc::get_Self(IDispatch** self)
{
    if (!self) return E_POINTER;
    *self = static_cast<ICalc*>(this);
    (*self)->AddRef();
    return S_OK;
}

// Pointers to different interfaces of one object can differ, so both sides are asked for IUnknown,
// the one pointer COM requires to be the same each time. A null other is answered with false, not
// with an error.
HRESULT CCalc::SameObject(IUnknown* other, VARIANT_BOOL* same)
{
    if (!same) return E_POINTER;
    *same = VARIANT_FALSE;
    if (!other) return S_OK;
    ComPtr<IUnknown> a, b;
    if (SUCCEEDED(other->QueryInterface(IID_IUnknown, a.putVoid())) &&
        SUCCEEDED(static_cast<ICalc*>(this)->QueryInterface(IID_IUnknown, b.putVoid())) && a.get() == b.get())
        *same = VARIANT_TRUE;
    return S_OK;
}

HRESULT CCalc::Fail() { return E_FAIL; }

HRESULT CCalc::Describe(LONG kind, VARIANT* value)
{
    if (!value) return E_POINTER;
    // Comes before the switch, so kind 0 returns an empty variant and an unknown kind leaves a
    // valid one behind.
    VariantInit(value);
    switch (kind) {
    case 0: break;
    case 1: value->vt = VT_I4; value->lVal = 42; break;
    case 2: value->vt = VT_BSTR; value->bstrVal = allocBstr(u"forty-two"); break;
    default: return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT CCalc::Fire() { return events_.fire(1); }

// Counts the objects of whichever binary this code is linked into, the test program or the test
// module.
HRESULT CCalc::get_Live(LONG* objects)
{
    if (!objects) return E_POINTER;
    *objects = static_cast<LONG>(thisModule().objectCount());
    return S_OK;
}

// With 1, 2, true, "abc", 4, 5, true the result is 1213451. The digits stay apart only while each
// number, and the length of d, is from 0 to 9.
HRESULT CCalc::Mix(SHORT a, LONG b, VARIANT_BOOL c, BSTR d, SHORT e, LONG f, VARIANT_BOOL g, LONG* out)
{
    if (!out) return E_POINTER;
    // Each argument lands in its own decimal digits, so a misplaced or
    // truncated one shows.
    *out = a * 1000000 + b * 100000 + (c ? 10000 : 0) + static_cast<LONG>(SysStringLen(d)) * 1000 + e * 100 + f * 10 +
           (g ? 1 : 0);
    return S_OK;
}

}  // namespace calc
