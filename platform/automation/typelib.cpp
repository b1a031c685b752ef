/*
 * Turns a library description into a checksummed byte block and back, and prepares the form that
 * interface lookup uses. Both directions pass through analyse, which checks the whole description
 * and derives the slot of each member, so well-formed bytes that describe something unsound are
 * refused as well. Writing builds the payload first, because the header carries its size and
 * checksum; reading checks the header before it parses the payload. Nothing in the payload labels
 * a field, so writeTypeLibrary and readTypeLibrary must keep the same field order.
 */
#include "platform/automation/typelib.h"

#include <cstring>
#include <map>
#include <set>

#include "platform/automation/typelib_data.h"

namespace automation {

namespace {

constexpr std::uint8_t kMagic[4] = {'A', 'L', 'T', 'L'};
constexpr std::uint16_t kFormatVersion = 1;
// Magic 4, version 2, zero field 2, payload size 4 and checksum 4; it has to match what
// writeTypeLibrary puts in front of the payload.
constexpr std::size_t kHeaderSize = 16;

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        // The xor comes before the multiplication, and the product wraps modulo 2^32; both are
        // part of the algorithm.
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

bool paramTypeKnown(VARTYPE vt)
{
    switch (vt) {
    case VT_I2: case VT_I4: case VT_BOOL: case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

bool memberSound(const MemberInfo& m)
{
    // Exactly one kind is accepted: a combination such as INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT
    // equals none of the four and is refused.
    if (m.kind != INVOKE_FUNC && m.kind != INVOKE_PROPERTYGET && m.kind != INVOKE_PROPERTYPUT &&
        m.kind != INVOKE_PROPERTYPUTREF)
        return false;
    if (m.name.empty() || m.params.size() > kMaxParams) return false;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const ParamInfo& p = m.params[i];
        if (!paramTypeKnown(p.vt)) return false;
        if (p.flags & ~(PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) return false;
        bool out = p.flags & PARAMFLAG_FOUT;
        bool retval = p.flags & PARAMFLAG_FRETVAL;
        // With three parameters only index 2 can be the retval, since i + 1 must equal 3.
        if (retval && (!out || i + 1 != m.params.size() || (p.flags & PARAMFLAG_FIN))) return false;
        // A VARIANT by value does not fit the register convention of our calls.
        if (!out && p.vt == VT_VARIANT) return false;
        if (p.iid != GUID_NULL && p.vt != VT_DISPATCH && p.vt != VT_UNKNOWN) return false;
    }
    // The last parameter of a put is the assigned value, so it must exist, and no parameter may
    // hand anything back.
    if (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF) {
        if (m.params.empty() || (m.params.back().flags & PARAMFLAG_FOUT)) return false;
        for (const ParamInfo& p : m.params)
            if (p.flags & PARAMFLAG_FOUT) return false;
    }
    if (m.kind == INVOKE_PROPERTYGET && !m.params.empty() && !(m.params.back().flags & PARAMFLAG_FRETVAL))
        return false;
    return true;
}

// Checks the whole description and computes the slots. False when unsound.
bool analyse(TypeLibData& data)
{
    // Two passes: the first checks identities and members and indexes the interfaces by IID, the
    // second resolves parents, so a parent may be listed after its child. On false,
    // data.interfaces may be partly filled.
    const TypeLibInfo& info = data.info;
    // One set serves interfaces and classes, so a CLSID equal to some IID is refused too.
    std::set<GUID> ids;
    std::map<GUID, std::size_t> byIid;
    for (std::size_t i = 0; i < info.interfaces.size(); ++i) {
        const InterfaceInfo& itf = info.interfaces[i];
        if (itf.name.empty() || itf.iid == GUID_NULL || !ids.insert(itf.iid).second) return false;
        if (itf.kind != TKIND_INTERFACE && itf.kind != TKIND_DISPATCH) return false;
        if (itf.iid == IID_IUnknown || itf.iid == IID_IDispatch) return false;
        byIid[itf.iid] = i;
        // Keyed by id and kind together: the get and the put of a property may share a DISPID, but
        // two gets may not.
        std::set<std::pair<DISPID, int>> members;
        for (const MemberInfo& m : itf.members) {
            if (!memberSound(m)) return false;
            if (!members.insert({m.id, m.kind}).second) return false;
        }
    }
    for (const CoclassInfo& c : info.coclasses) {
        if (c.name.empty() || c.clsid == GUID_NULL || !ids.insert(c.clsid).second) return false;
        for (const ImplInfo& impl : c.interfaces) {
            if (!byIid.count(impl.iid)) return false;
            if (impl.flags & ~(IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) return false;
        }
    }
    data.interfaces.assign(info.interfaces.size(), InterfaceData{});
    // Resolve parents; a chain longer than the number of interfaces is a cycle.
    for (std::size_t i = 0; i < info.interfaces.size(); ++i) {
        InterfaceData& d = data.interfaces[i];
        d.lib = &data;
        d.index = i;
        const InterfaceInfo& itf = info.interfaces[i];
        if (itf.kind == TKIND_DISPATCH) {
            if (itf.parent != IID_IDispatch) return false;
            // There is no slot to call through for these members; the table holds just the seven
            // methods of IDispatch.
            d.slots.assign(itf.members.size(), -1);
            d.slotCount = 7;
            continue;
        }
        // Walks up to IUnknown (3 methods) or IDispatch (7), adding the members of each parent
        // passed on the way. A child of a four-member interface derived from IDispatch starts at 7
        // + 4 = 11, so its second member gets slot 12.
        int base = -1;
        IID parent = itf.parent;
        std::size_t depth = 0;
        int inherited = 0;
        while (base < 0) {
            if (parent == IID_IUnknown) {
                base = 3;
            } else if (parent == IID_IDispatch) {
                base = 7;
            } else {
                auto it = byIid.find(parent);
                // A lone interface naming itself as parent is caught on the second step, when
                // depth reaches 2 and exceeds 1.
                if (it == byIid.end() || ++depth > info.interfaces.size()) return false;
                const InterfaceInfo& p = info.interfaces[it->second];
                if (p.kind != TKIND_INTERFACE) return false;
                inherited += static_cast<int>(p.members.size());
                parent = p.parent;
            }
        }
        // A dual interface is also reached through Invoke, so its table has to begin with
        // IDispatch.
        if ((itf.flags & TYPEFLAG_FDUAL) && base != 7) return false;
        int first = base + inherited;
        for (std::size_t m = 0; m < itf.members.size(); ++m) d.slots.push_back(first + static_cast<int>(m));
        d.slotCount = first + static_cast<int>(itf.members.size());
    }
    return true;
}

// --- writing ---

struct Writer {
    std::vector<std::uint8_t>& out;
    void u8(std::uint8_t v) { out.push_back(v); }
    // Low byte first: 0x1234 is stored as 34 12.
    void u16(std::uint16_t v) { u8(v & 0xff); u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); }
    void guid(const GUID& g)
    {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        for (std::uint8_t b : g.Data4) u8(b);
    }
    void str(const std::u16string& s)
    {
        // The length counts UTF-16 units, not bytes: a five-letter name stores 5 and then ten
        // bytes, with no terminator.
        u32(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) u16(c);
    }
};

// --- reading ---

struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    // Once false it stays false and further reads give zeros or empty strings, so the parser can
    // test it per loop and once at the end.
    bool ok = true;
    // Only checks; the caller moves p and left itself.
    bool take(std::size_t n)
    {
        if (!ok || n > left) return ok = false;
        return true;
    }
    std::uint8_t u8()
    {
        if (!take(1)) return 0;
        --left;
        return *p++;
    }
    std::uint16_t u16()
    {
        // Read in a statement of its own, because the operands of | may be evaluated in either
        // order.
        std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint32_t u32()
    {
        std::uint32_t lo = u16();
        return lo | (std::uint32_t{u16()} << 16);
    }
    GUID guid()
    {
        GUID g;
        g.Data1 = u32();
        g.Data2 = u16();
        g.Data3 = u16();
        for (std::uint8_t& b : g.Data4) b = u8();
        return g;
    }
    std::u16string str()
    {
        std::uint32_t n = u32();
        // Tests the full length before the string is allocated; the u16 calls below then consume
        // the bytes.
        if (!take(std::size_t{n} * 2)) return {};
        std::u16string s(n, u'\0');
        for (auto& c : s) c = u16();
        return s;
    }
    // A count of items each at least `minBytes` long: bounded by what is left,
    // so a garbled count cannot make us allocate without limit.
    std::uint32_t count(std::size_t minBytes)
    {
        std::uint32_t n = u32();
        // With 100 bytes left and minBytes 16, a count of 6 passes (96) and 7 fails (112). A
        // failed count returns 0, so the caller's loop does not start.
        if (ok && std::size_t{n} * minBytes > left) ok = false;
        return ok ? n : 0;
    }
};

}  // namespace

bool namesEqual(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t c) -> char16_t {
        // In both ranges the small letter lies 32 higher: 0x41 becomes 0x61 and 0xC0 becomes 0xE0.
        // 0xD7 is the multiplication sign, not a letter.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
        return c;
    };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

HRESULT writeTypeLibrary(const TypeLibInfo& info, std::vector<std::uint8_t>& out)
{
    // analyse also fills in slots, so it works on a copy; only its verdict is used here.
    TypeLibData check;
    check.info = info;
    if (!analyse(check)) return E_INVALIDARG;

    std::vector<std::uint8_t> payload;
    Writer w{payload};
    w.guid(info.libid);
    w.u16(info.major);
    w.u16(info.minor);
    w.u32(info.lcid);
    w.str(info.name);
    w.str(info.help);
    w.u32(static_cast<std::uint32_t>(info.interfaces.size()));
    for (const InterfaceInfo& itf : info.interfaces) {
        w.u8(static_cast<std::uint8_t>(itf.kind));
        w.guid(itf.iid);
        w.u16(itf.flags);
        w.guid(itf.parent);
        w.str(itf.name);
        w.str(itf.help);
        w.u32(static_cast<std::uint32_t>(itf.members.size()));
        for (const MemberInfo& m : itf.members) {
            w.u32(static_cast<std::uint32_t>(m.id));
            w.u8(static_cast<std::uint8_t>(m.kind));
            w.str(m.name);
            w.str(m.help);
            w.u32(static_cast<std::uint32_t>(m.params.size()));
            for (const ParamInfo& p : m.params) {
                w.str(p.name);
                w.u16(p.vt);
                w.u16(p.flags);
                w.guid(p.iid);
            }
        }
    }
    w.u32(static_cast<std::uint32_t>(info.coclasses.size()));
    for (const CoclassInfo& c : info.coclasses) {
        w.guid(c.clsid);
        w.u16(c.flags);
        w.str(c.name);
        w.str(c.help);
        w.u32(static_cast<std::uint32_t>(c.interfaces.size()));
        for (const ImplInfo& impl : c.interfaces) {
            w.guid(impl.iid);
            w.u32(static_cast<std::uint32_t>(impl.flags));
        }
    }

    // Cleared only now, so a refused description leaves the caller's buffer as it was.
    out.clear();
    Writer h{out};
    for (std::uint8_t b : kMagic) h.u8(b);
    h.u16(kFormatVersion);
    h.u16(0);
    h.u32(static_cast<std::uint32_t>(payload.size()));
    h.u32(fnv1a(payload.data(), payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return S_OK;
}

HRESULT readTypeLibrary(const void* data, std::size_t size, TypeLibInfo& result)
{
    // The size test also keeps size - kHeaderSize below from wrapping round.
    if (!data || size < kHeaderSize) return TYPE_E_INVDATAREAD;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (std::memcmp(bytes, kMagic, 4) != 0) return TYPE_E_INVDATAREAD;
    Reader h{bytes + 4, kHeaderSize - 4};
    if (h.u16() != kFormatVersion || h.u16() != 0) return TYPE_E_INVDATAREAD;
    std::uint32_t payloadSize = h.u32();
    std::uint32_t sum = h.u32();
    // Must match exactly, so data that is cut short or has bytes appended is refused before the
    // checksum reads the payload.
    if (payloadSize != size - kHeaderSize) return TYPE_E_INVDATAREAD;
    if (fnv1a(bytes + kHeaderSize, payloadSize) != sum) return TYPE_E_INVDATAREAD;

    Reader r{bytes + kHeaderSize, payloadSize};
    TypeLibInfo info;
    info.libid = r.guid();
    info.major = r.u16();
    info.minor = r.u16();
    info.lcid = r.u32();
    info.name = r.str();
    info.help = r.str();
    // The sizes passed to count are lower bounds, not exact lengths: kind and guid alone already
    // take 17 bytes.
    std::uint32_t ni = r.count(16);
    for (std::uint32_t i = 0; r.ok && i < ni; ++i) {
        InterfaceInfo itf;
        // Any byte value gets through the cast; analyse refuses unknown kinds after parsing.
        itf.kind = static_cast<TYPEKIND>(r.u8());
        itf.iid = r.guid();
        itf.flags = r.u16();
        itf.parent = r.guid();
        itf.name = r.str();
        itf.help = r.str();
        std::uint32_t nm = r.count(8);
        for (std::uint32_t m = 0; r.ok && m < nm; ++m) {
            MemberInfo mem;
            mem.id = static_cast<DISPID>(r.u32());
            mem.kind = static_cast<INVOKEKIND>(r.u8());
            mem.name = r.str();
            mem.help = r.str();
            std::uint32_t np = r.count(8);
            if (np > kMaxParams) r.ok = false;
            for (std::uint32_t p = 0; r.ok && p < np; ++p) {
                ParamInfo par;
                par.name = r.str();
                par.vt = r.u16();
                par.flags = r.u16();
                par.iid = r.guid();
                mem.params.push_back(std::move(par));
            }
            itf.members.push_back(std::move(mem));
        }
        info.interfaces.push_back(std::move(itf));
    }
    std::uint32_t nc = r.count(16);
    for (std::uint32_t i = 0; r.ok && i < nc; ++i) {
        CoclassInfo c;
        c.clsid = r.guid();
        c.flags = r.u16();
        c.name = r.str();
        c.help = r.str();
        // Here the size is exact: a guid of 16 bytes and flags of 4.
        std::uint32_t n = r.count(20);
        for (std::uint32_t k = 0; r.ok && k < n; ++k) {
            ImplInfo impl;
            impl.iid = r.guid();
            impl.flags = static_cast<INT>(r.u32());
            c.interfaces.push_back(impl);
        }
        info.coclasses.push_back(std::move(c));
    }
    // Bytes left over mean the counts do not account for the whole payload, even though its size
    // and checksum matched.
    if (!r.ok || r.left != 0) return TYPE_E_INVDATAREAD;
    TypeLibData check;
    check.info = info;
    if (!analyse(check)) return TYPE_E_INVDATAREAD;
    result = std::move(info);
    return S_OK;
}

HRESULT makeTypeLibData(TypeLibInfo info, std::shared_ptr<const TypeLibData>& out)
{
    auto data = std::make_shared<TypeLibData>();
    data->info = std::move(info);
    // Analysed inside the shared object because each InterfaceData stores the address of *data;
    // analysing a local and moving it in would leave those pointers dangling.
    if (!analyse(*data)) return E_INVALIDARG;
    out = std::move(data);
    return S_OK;
}

HRESULT parseTypeLibData(const void* bytes, std::size_t size, std::shared_ptr<const TypeLibData>& out)
{
    TypeLibInfo info;
    HRESULT hr = readTypeLibrary(bytes, size, info);
    if (FAILED(hr)) return hr;
    // Analyses again, since the slots computed while reading went away with a local of
    // readTypeLibrary.
    return makeTypeLibData(std::move(info), out);
}

// The pointer refers into lib and lasts only as long as it does. Class ids are not searched, so
// they give null.
const InterfaceData* findInterface(const TypeLibData& lib, REFIID iid)
{
    for (const InterfaceData& d : lib.interfaces)
        if (d.info().iid == iid) return &d;
    return nullptr;
}

}  // namespace automation
