// Type libraries: written and read back, every interface, member, parameter,
// flag and help string survives; unsound descriptions are refused and damaged
// data is reported.
#include <gtest/gtest.h>

#include "platform/automation/object.h"
#include "platform/automation/testdata/calc.h"
#include "platform/automation/typelib.h"

using namespace automation;

namespace {

// Single fields use EXPECT, so one run lists all differing fields. Sizes use ASSERT, because the
// loops index both sides by the length of a; a failed ASSERT leaves this helper but not the
// calling test.
void expectSame(const TypeLibInfo& a, const TypeLibInfo& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.libid, b.libid);
    EXPECT_EQ(a.help, b.help);
    EXPECT_EQ(a.major, b.major);
    EXPECT_EQ(a.minor, b.minor);
    EXPECT_EQ(a.lcid, b.lcid);
    ASSERT_EQ(a.interfaces.size(), b.interfaces.size());
    for (std::size_t i = 0; i < a.interfaces.size(); ++i) {
        const InterfaceInfo &x = a.interfaces[i], &y = b.interfaces[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.iid, y.iid);
        EXPECT_EQ(x.help, y.help);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_EQ(x.parent, y.parent);
        ASSERT_EQ(x.members.size(), y.members.size());
        for (std::size_t m = 0; m < x.members.size(); ++m) {
            const MemberInfo &p = x.members[m], &q = y.members[m];
            EXPECT_EQ(p.id, q.id);
            EXPECT_EQ(p.kind, q.kind);
            EXPECT_EQ(p.name, q.name);
            EXPECT_EQ(p.help, q.help);
            ASSERT_EQ(p.params.size(), q.params.size());
            for (std::size_t k = 0; k < p.params.size(); ++k) {
                EXPECT_EQ(p.params[k].name, q.params[k].name);
                EXPECT_EQ(p.params[k].vt, q.params[k].vt);
                EXPECT_EQ(p.params[k].flags, q.params[k].flags);
                EXPECT_EQ(p.params[k].iid, q.params[k].iid);
            }
        }
    }
    ASSERT_EQ(a.coclasses.size(), b.coclasses.size());
    for (std::size_t i = 0; i < a.coclasses.size(); ++i) {
        EXPECT_EQ(a.coclasses[i].name, b.coclasses[i].name);
        EXPECT_EQ(a.coclasses[i].clsid, b.coclasses[i].clsid);
        EXPECT_EQ(a.coclasses[i].help, b.coclasses[i].help);
        EXPECT_EQ(a.coclasses[i].flags, b.coclasses[i].flags);
        ASSERT_EQ(a.coclasses[i].interfaces.size(), b.coclasses[i].interfaces.size());
        for (std::size_t k = 0; k < a.coclasses[i].interfaces.size(); ++k) {
            EXPECT_EQ(a.coclasses[i].interfaces[k].iid, b.coclasses[i].interfaces[k].iid);
            EXPECT_EQ(a.coclasses[i].interfaces[k].flags, b.coclasses[i].interfaces[k].flags);
        }
    }
}

// Takes over a BSTR the caller owns. The text is copied before SysFreeString, as the view refers
// to the BSTR's own memory.
std::u16string take(BSTR b)
{
    std::u16string s(bstrView(b));
    SysFreeString(b);
    return s;
}

}  // namespace

TEST(TypeLibrary, WrittenAndReadBackIsTheSame)
{
    TypeLibInfo info = calc::typeLibrary();
    // Values other than the struct's default of 0, so a reader that dropped either field would
    // fail the comparison.
    info.lcid = 1024;
    info.minor = 7;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(writeTypeLibrary(info, bytes), S_OK);
    TypeLibInfo back;
    ASSERT_EQ(readTypeLibrary(bytes.data(), bytes.size(), back), S_OK);
    expectSame(info, back);
}

// Checks the same data through the COM objects instead of the structs: bytes are written, loaded
// as an ITypeLib, and each answer is compared with the description they came from.
TEST(TypeLibrary, ObjectsReadBackGiveEveryInterfaceMemberAndHelpString)
{
    TypeLibInfo info = calc::typeLibrary();
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(writeTypeLibrary(info, bytes), S_OK);
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(loadTypeLibrary(bytes.data(), bytes.size(), lib.put()), S_OK);

    // The attribute block belongs to the library object, so it is read first and then handed back
    // with ReleaseTLibAttr; the TYPEATTR and FUNCDESC blocks below follow the same pattern.
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->guid, LIBID_CalcLib);
    EXPECT_EQ(la->wMajorVerNum, 1);
    lib->ReleaseTLibAttr(la);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the documentation of the library itself. Both strings come back owned by
    // the caller, and take frees them, which lets the two variables be used again below.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(take(name), u"CalcLib");
    EXPECT_EQ(take(doc), u"Calc 1.0 Type Library");
    // Interfaces come first and classes after them: the calculator interface is 0, its events 1
    // and the class 2, as the lookups further down rely on.
    ASSERT_EQ(lib->GetTypeInfoCount(), 3u);

    for (std::size_t i = 0; i < info.interfaces.size(); ++i) {
        const InterfaceInfo& itf = info.interfaces[i];
        ComPtr<ITypeInfo> ti;
        // Looked up by IID rather than by position, so this loop does not depend on the order of
        // the type infos.
        ASSERT_EQ(lib->GetTypeInfoOfGuid(itf.iid, ti.put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, itf.kind);
        EXPECT_EQ(ta->wTypeFlags, itf.flags);
        EXPECT_EQ(ta->cFuncs, itf.members.size());
        ti->ReleaseTypeAttr(ta);
        ASSERT_EQ(ti->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
        EXPECT_EQ(take(name), itf.name);
        EXPECT_EQ(take(doc), itf.help);

        for (std::size_t m = 0; m < itf.members.size(); ++m) {
            const MemberInfo& mem = itf.members[m];
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(ti->GetFuncDesc(static_cast<UINT>(m), &fd), S_OK);
            EXPECT_EQ(fd->memid, mem.id);
            EXPECT_EQ(fd->invkind, mem.kind);
            // An ASSERT, because the parameter loop indexes lprgelemdescParam up to the expected
            // size.
            ASSERT_EQ(static_cast<std::size_t>(fd->cParams), mem.params.size());
            for (std::size_t k = 0; k < mem.params.size(); ++k) {
                EXPECT_EQ(fd->lprgelemdescParam[k].vt, mem.params[k].vt);
                EXPECT_EQ(fd->lprgelemdescParam[k].wParamFlags, mem.params[k].flags);
                EXPECT_EQ(fd->lprgelemdescParam[k].iid, mem.params[k].iid);
            }
            // Methods follow IDispatch's seven in the table, in member order;
            // a pure dispatch interface has no table.
            EXPECT_EQ(fd->oVft, itf.kind == TKIND_INTERFACE ? static_cast<SHORT>((7 + m) * sizeof(void*)) : 0);
            ti->ReleaseFuncDesc(fd);
            // The function description is fetched by position, but documentation by member id, so
            // this also exercises the lookup from id to member.
            ASSERT_EQ(ti->GetDocumentation(mem.id, &name, &doc, nullptr, nullptr), S_OK);
            EXPECT_EQ(take(name), mem.name);
            EXPECT_EQ(take(doc), mem.help);
        }
    }
    // Names of a member and its parameters.
    ComPtr<ITypeInfo> calcInfo;
    ASSERT_EQ(lib->GetTypeInfo(0, calcInfo.put()), S_OK);
    // One entry more than needed: the member's own name comes first and its four parameters
    // follow, so count must be 5 and the sixth entry stays null.
    BSTR names[6] = {};
    UINT count = 0;
    ASSERT_EQ(calcInfo->GetNames(5, names, 6, &count), S_OK);
    ASSERT_EQ(count, 5u);
    const char16_t* expected[] = {u"Split", u"text", u"length", u"head", u"empty"};
    for (UINT k = 0; k < count; ++k) EXPECT_EQ(take(names[k]), expected[k]);
    HREFTYPE parent = 0;
    // IDispatch cannot be described in a library, since analyse refuses its IID, so the reference
    // is a special value and not the index of a type info.
    ASSERT_EQ(calcInfo->GetRefTypeOfImplType(0, &parent), S_OK);
    EXPECT_EQ(parent, ~HREFTYPE{0});  // IDispatch

    // The class: its interfaces with default and source flags.
    ComPtr<ITypeInfo> cls;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Calc, cls.put()), S_OK);
    TYPEKIND kind;
    ASSERT_EQ(lib->GetTypeInfoType(2, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    INT flags = 0;
    HREFTYPE ref = 0;
    // Implementation 1 of the class is the event interface: the default among the sources, hence
    // both flags.
    ASSERT_EQ(cls->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    // The reference is only a handle; GetRefTypeInfo turns it into the type info, and the name
    // shows that it led to the event interface.
    ASSERT_EQ(cls->GetRefTypeOfImplType(1, &ref), S_OK);
    ComPtr<ITypeInfo> events;
    ASSERT_EQ(cls->GetRefTypeInfo(ref, events.put()), S_OK);
    ASSERT_EQ(events->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(take(name), u"_ICalcEvents");
    ComPtr<ITypeLib> containing;
    // Starts at a value that is no valid index here, so a call that succeeds without setting it is
    // noticed.
    UINT index = 99;
    ASSERT_EQ(events->GetContainingTypeLib(containing.put(), &index), S_OK);
    EXPECT_EQ(index, 1u);
    BOOL found = 0;
    // The library spells this parameter of Split as head, so the match has to ignore case and
    // cover parameter names. IsName takes a non-const string, hence a writable buffer and not a
    // literal.
    std::u16string probe = u"HEAD";
    ASSERT_EQ(lib->IsName(probe.data(), 0, &found), S_OK);
    EXPECT_TRUE(found);
    // IDispatch serves as a parent but has no type info of its own in the library.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, cls.put()), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibrary, SlotsMatchTheCompiledInterface)
{
    // The slot the type library computes for each member must be where the
    // compiler put that method: call through the slot and see which one runs.
    ComPtr<ICalc> calc;
    ASSERT_EQ(ComObject<calc::CCalc>::create(nullptr, IID_ICalc, calc.putVoid()), S_OK);
    const InterfaceData* d = thisModule().interfaceData(IID_ICalc);
    ASSERT_NE(d, nullptr);
    // A COM interface pointer points at an object whose first word is the address of its table of
    // methods; the cast reads that word.
    void** table = *reinterpret_cast<void***>(calc.get());
    // Negate is the third method after IDispatch's seven.
    using NegateFn = HRESULT (*)(ICalc*, VARIANT_BOOL, VARIANT_BOOL*);
    // Starts as VARIANT_FALSE, so a slot that runs some other method and leaves it alone fails the
    // check for VARIANT_TRUE.
    VARIANT_BOOL out = 0;
    // Slot 9 is 7 + 2, for member index 2. The object is passed explicitly, because the call goes
    // through a plain function pointer.
    EXPECT_EQ(reinterpret_cast<NegateFn>(table[9])(calc.get(), VARIANT_FALSE, &out), S_OK);
    EXPECT_EQ(out, VARIANT_TRUE);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(thisModule().typeInfo(IID_ICalc, ti.put()), S_OK);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(2, &fd), S_OK);
    // The type info gives a byte offset and not a slot number: 72 where pointers take 8 bytes.
    EXPECT_EQ(fd->oVft, static_cast<SHORT>(9 * sizeof(void*)));
    ti->ReleaseFuncDesc(fd);
}

// Each case breaks one rule of analyse in an otherwise sound description, so a refusal can be
// traced to that rule.
TEST(TypeLibrary, UnsoundDescriptionsAreRefused)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*spoil)(TypeLibInfo&);
    };
    // The cases address members by position in the calculator library: member 0 of interface 0 has
    // its retval at index 2, so swapping it with index 0 puts the retval first. Reordering that
    // library means adjusting these indexes.
    const Case cases[] = {
        {"VARIANT by value", [](TypeLibInfo& t) { t.interfaces[0].members[0].params[0].vt = VT_VARIANT; }},
        {"unknown type", [](TypeLibInfo& t) { t.interfaces[0].members[0].params[0].vt = 5; }},
        {"retval not last",
         [](TypeLibInfo& t) { std::swap(t.interfaces[0].members[0].params[0], t.interfaces[0].members[0].params[2]); }},
        {"retval that is not out", [](TypeLibInfo& t) { t.interfaces[0].members[0].params[2].flags = PARAMFLAG_FRETVAL; }},
        {"put without a value", [](TypeLibInfo& t) { t.interfaces[0].members[7].params.clear(); }},
        {"too many parameters",
         [](TypeLibInfo& t) { t.interfaces[0].members[12].params.assign(kMaxParams + 1, ParamInfo{u"p", VT_I4}); }},
        {"unknown parent", [](TypeLibInfo& t) { t.interfaces[0].parent = CLSID_Calc; }},
        {"duplicate interface", [](TypeLibInfo& t) { t.interfaces[1].iid = t.interfaces[0].iid; }},
        {"duplicate member", [](TypeLibInfo& t) { t.interfaces[0].members[1].id = 1; }},
        {"class names a stranger", [](TypeLibInfo& t) { t.coclasses[0].interfaces[0].iid = IID_IUnknown; }},
        {"nameless member", [](TypeLibInfo& t) { t.interfaces[0].members[0].name.clear(); }},
        {"interface type on a long", [](TypeLibInfo& t) { t.interfaces[0].members[0].params[0].iid = IID_ICalc; }},
    };
    for (const Case& c : cases) {
        // A fresh description for each case, so that one spoiled field does not carry over into
        // the next.
        TypeLibInfo info = calc::typeLibrary();
        c.spoil(info);
        std::vector<std::uint8_t> bytes = {1, 2, 3};
        // EXPECT lets the remaining cases run after a failure, and the label tells which one it
        // was.
        EXPECT_EQ(writeTypeLibrary(info, bytes), E_INVALIDARG) << c.what;
    }
}

// Cuts below 16 bytes fail the header size test and longer ones the comparison of payload size; a
// changed header byte fails its own field test or the checksum.
TEST(TypeLibrary, DamagedDataIsReportedNotTrusted)
{
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(writeTypeLibrary(calc::typeLibrary(), bytes), S_OK);
    TypeLibInfo out;
    // Cut short anywhere.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        ASSERT_EQ(readTypeLibrary(bytes.data(), n, out), TYPE_E_INVDATAREAD) << "cut at " << n;
    // Any single byte changed.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::vector<std::uint8_t> bad = bytes;
        // Xor with a nonzero value changes the byte whatever it was. In the payload this always
        // alters the FNV-1a result: each step maps different states to different states, so one
        // changed byte cannot cancel out later.
        bad[i] ^= 0x5a;
        ASSERT_EQ(readTypeLibrary(bad.data(), bad.size(), out), TYPE_E_INVDATAREAD) << "byte " << i;
    }
    // Trailing data.
    std::vector<std::uint8_t> longer = bytes;
    // The stored payload size is now one less than size - 16, so the data is refused before the
    // checksum is computed.
    longer.push_back(0);
    EXPECT_EQ(readTypeLibrary(longer.data(), longer.size(), out), TYPE_E_INVDATAREAD);
    ComPtr<ITypeLib> lib;
    // Ten bytes do not even hold the header; the failed load must leave the pointer empty.
    EXPECT_EQ(loadTypeLibrary(bytes.data(), 10, lib.put()), TYPE_E_INVDATAREAD);
    EXPECT_FALSE(lib);
}

namespace {

// Rewrites the checksum so that the data passes it: what a hostile or buggy
// writer could produce.
void reseal(std::vector<std::uint8_t>& b)
{
    // Repeats the calculation of fnv1a, which is local to typelib.cpp; the two must stay in step.
    // b must hold at least the 16 header bytes, as the result is written into them.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 16; i < b.size(); ++i) {
        h ^= b[i];
        h *= 16777619u;
    }
    // Stores the sum little-endian at offsets 12 to 15: 0x11223344 becomes 44 33 22 11.
    for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<std::uint8_t>(h >> (8 * k));
}

}  // namespace

// With the checksum made to match, only the bounds in Reader and the rules in analyse are left to
// refuse the data.
TEST(TypeLibrary, SealedButUnsoundDataIsRefused)
{
    // Kept tiny, with one-letter names, one interface, one member and one parameter, so that the
    // byte offsets below can be worked out by hand.
    TypeLibInfo small;
    small.name = u"L";
    small.libid = LIBID_CalcLib;
    InterfaceInfo itf;
    itf.name = u"I";
    itf.iid = IID_ICalc;
    itf.parent = IID_IDispatch;
    itf.flags = TYPEFLAG_FDUAL;
    itf.members = {MemberInfo{1, INVOKE_FUNC, u"M", u"", {ParamInfo{u"p", VT_I4, PARAMFLAG_FIN}}}};
    small.interfaces = {itf};
    std::vector<std::uint8_t> good;
    ASSERT_EQ(writeTypeLibrary(small, good), S_OK);
    // Layout of this payload: libid 16, versions 4, lcid 4, name 4+2, help 4,
    // interface count at 34 (from the payload start at 16).
    const std::size_t countAt = 16 + 34;
    // Confirms the computed offset: the low byte of the interface count must be 1. A change to the
    // fields before it shows up here instead of spoiling the wrong byte.
    ASSERT_EQ(good[countAt], 1);
    TypeLibInfo out;
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // The parameter's type sits 2 + 16 bytes (flags, iid) before the end.
    const std::size_t vtAt = good.size() - 20 - 4;  // then the class count (4)
    // The first case sets the top byte of the count, giving 0xff000001 interfaces, which
    // Reader::count refuses against the bytes left. The kind follows the four count bytes, and the
    // type cases change the low byte of vt, whose high byte is already 0.
    const Case cases[] = {
        {"huge interface count", countAt + 3, 0xff},
        {"unknown interface kind", countAt + 4, 9},
        {"VARIANT by value", vtAt, VT_VARIANT},
        {"unknown parameter type", vtAt, 0x7f},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        bad[c.at] = c.value;
        reseal(bad);
        EXPECT_EQ(readTypeLibrary(bad.data(), bad.size(), out), TYPE_E_INVDATAREAD) << c.what;
    }
    // The counterpart: resealing unchanged data keeps it readable, so the refusals above come from
    // the changed byte and not from reseal.
    std::vector<std::uint8_t> same = good;
    reseal(same);
    EXPECT_EQ(readTypeLibrary(same.data(), same.size(), out), S_OK);
}
