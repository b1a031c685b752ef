// Dispatch by name and by id over a type library's description of an
// interface: the one implementation of Invoke for every dual interface.
//
// A call goes through the interface's table of methods at the member's slot.
// Every parameter type a library may declare is passed in an integer register
// (or stack word) of the calling convention: 16- and 32-bit integers widened
// to a word, strings and interfaces as pointers, outs as pointers. The writer
// and reader of type libraries refuse anything else (a VARIANT by value), so a
// call here is a call to `HRESULT f(void* self, word...)` with at most
// kMaxParams words, which is how the compiler calls such a method.
#include <cstdint>

#include "platform/automation/typelib.h"
#include "platform/automation/typelib_data.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "dispatch calls assume a calling convention that passes integer and pointer arguments alike"
#endif

namespace automation {

namespace {

using Word = std::uintptr_t;

HRESULT callSlot(void* instance, int slot, const Word* w, std::size_t n)
{
    void** table = *static_cast<void***>(instance);
    void* fn = table[slot];
    switch (n) {
    case 0: return reinterpret_cast<HRESULT (*)(void*)>(fn)(instance);
    case 1: return reinterpret_cast<HRESULT (*)(void*, Word)>(fn)(instance, w[0]);
    case 2: return reinterpret_cast<HRESULT (*)(void*, Word, Word)>(fn)(instance, w[0], w[1]);
    case 3: return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word)>(fn)(instance, w[0], w[1], w[2]);
    case 4: return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word, Word)>(fn)(instance, w[0], w[1], w[2], w[3]);
    case 5:
        return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word, Word, Word)>(fn)(instance, w[0], w[1], w[2], w[3],
                                                                                       w[4]);
    case 6:
        return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word, Word, Word, Word)>(fn)(instance, w[0], w[1], w[2],
                                                                                             w[3], w[4], w[5]);
    case 7:
        return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word, Word, Word, Word, Word)>(fn)(
            instance, w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    case 8:
        return reinterpret_cast<HRESULT (*)(void*, Word, Word, Word, Word, Word, Word, Word, Word)>(fn)(
            instance, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    default: return E_UNEXPECTED;
    }
}

static_assert(kMaxParams == 8, "callSlot handles up to eight words");

// A value of one parameter's type, held while the call runs.
struct Slot {
    VARIANT value;   // by-value, of the parameter's type (VT_VARIANT: the variant itself)
    VARIANT* target = nullptr;  // where an out value goes back to (a caller's by-ref variant)
    bool out = false;
    bool retval = false;
    Slot() { VariantInit(&value); }
    ~Slot() { VariantClear(&value); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// The word for an in value, or the address of the storage for an out value.
Word wordOf(const ParamInfo& p, Slot& s)
{
    if (s.out) {
        switch (p.vt) {
        case VT_VARIANT: return reinterpret_cast<Word>(&s.value);
        case VT_I2: return reinterpret_cast<Word>(&s.value.iVal);
        case VT_I4: return reinterpret_cast<Word>(&s.value.lVal);
        case VT_BOOL: return reinterpret_cast<Word>(&s.value.boolVal);
        case VT_BSTR: return reinterpret_cast<Word>(&s.value.bstrVal);
        default: return reinterpret_cast<Word>(&s.value.punkVal);
        }
    }
    switch (p.vt) {
    case VT_I2: return static_cast<Word>(static_cast<std::intptr_t>(s.value.iVal));
    case VT_I4: return static_cast<Word>(static_cast<std::intptr_t>(s.value.lVal));
    case VT_BOOL: return static_cast<Word>(static_cast<std::intptr_t>(s.value.boolVal));
    case VT_BSTR: return reinterpret_cast<Word>(s.value.bstrVal);
    default: return reinterpret_cast<Word>(s.value.punkVal);
    }
}

// Stores an out value in the caller's by-reference variant. The slot keeps
// nothing afterwards.
void storeOut(const ParamInfo& p, Slot& s)
{
    VARIANT* t = s.target;
    VARTYPE base = t->vt & ~VT_BYREF;
    if (base == VT_VARIANT && p.vt != VT_VARIANT) {
        VariantClear(t->pvarVal);
        s.value.vt = p.vt;
        *t->pvarVal = s.value;
    } else if (p.vt == VT_VARIANT) {
        VariantClear(t->pvarVal);
        *t->pvarVal = s.value;
    } else {
        switch (p.vt) {
        case VT_I2: *t->piVal = s.value.iVal; break;
        case VT_I4: *t->plVal = s.value.lVal; break;
        case VT_BOOL: *t->pboolVal = s.value.boolVal; break;
        case VT_BSTR: SysFreeString(*t->pbstrVal); *t->pbstrVal = s.value.bstrVal; break;
        default:
            if (*t->ppunkVal) (*t->ppunkVal)->Release();
            *t->ppunkVal = s.value.punkVal;
            break;
        }
    }
    VariantInit(&s.value);
}

bool kindMatches(INVOKEKIND kind, WORD flags)
{
    switch (kind) {
    case INVOKE_FUNC: return flags & DISPATCH_METHOD;
    case INVOKE_PROPERTYGET: return flags & DISPATCH_PROPERTYGET;
    case INVOKE_PROPERTYPUT: return flags & DISPATCH_PROPERTYPUT;
    case INVOKE_PROPERTYPUTREF: return flags & DISPATCH_PROPERTYPUTREF;
    }
    return false;
}

}  // namespace

HRESULT dispatchGetIDsOfNames(const InterfaceData& itf, LPOLESTR* names, UINT count, DISPID* ids)
{
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    const MemberInfo* found = nullptr;
    for (const MemberInfo& m : itf.info().members)
        if (namesEqual(m.name, names[0])) {
            found = &m;
            break;
        }
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        // Parameters are named by position; the member's get and put forms may
        // name them differently, so every form is searched.
        bool matched = false;
        for (const MemberInfo& m : itf.info().members) {
            if (m.id != found->id) continue;
            for (std::size_t p = 0; p < m.params.size() && !matched; ++p)
                if (names[i] && namesEqual(m.params[p].name, names[i])) {
                    ids[i] = static_cast<DISPID>(p);
                    matched = true;
                }
            if (matched) break;
        }
        if (!matched) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT dispatchInvoke(const InterfaceData& itf, void* instance, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, UINT* argError)
{
    if (!instance) return E_POINTER;
    const InterfaceInfo& info = itf.info();
    const MemberInfo* member = nullptr;
    int slot = -1;
    for (std::size_t i = 0; i < info.members.size(); ++i) {
        const MemberInfo& m = info.members[i];
        if (m.id != id) continue;
        if (kindMatches(m.kind, flags)) {
            member = &m;
            slot = itf.slots[i];
            break;
        }
    }
    if (!member) return DISP_E_MEMBERNOTFOUND;
    if (slot < 0) return DISP_E_MEMBERNOTFOUND;  // a pure dispatch interface has nothing to call

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;

    const std::vector<ParamInfo>& decl = member->params;
    std::size_t visible = decl.size();
    if (visible && (decl.back().flags & PARAMFLAG_FRETVAL)) --visible;
    if (params->cArgs != visible) return DISP_E_BADPARAMCOUNT;

    // Which argument goes to which parameter. A put's value may come as the
    // named argument DISPID_PROPERTYPUT or as the last positional one.
    bool put = member->kind == INVOKE_PROPERTYPUT || member->kind == INVOKE_PROPERTYPUTREF;
    std::vector<int> source(visible, -1);  // index into rgvarg
    UINT named = params->cNamedArgs;
    UINT positional = params->cArgs - named;
    for (UINT k = 0; k < named; ++k) {
        DISPID n = params->rgdispidNamedArgs[k];
        std::size_t target;
        if (n == DISPID_PROPERTYPUT && put)
            target = visible - 1;
        else if (n >= 0 && static_cast<std::size_t>(n) < visible)
            target = static_cast<std::size_t>(n);
        else {
            if (argError) *argError = k;
            return DISP_E_PARAMNOTFOUND;
        }
        if (target < positional || source[target] != -1) {
            if (argError) *argError = k;
            return DISP_E_PARAMNOTFOUND;
        }
        source[target] = static_cast<int>(k);
    }
    for (UINT p = 0; p < positional; ++p) source[p] = static_cast<int>(params->cArgs - 1 - p);

    std::vector<Slot> slots(decl.size());
    Word words[kMaxParams];
    for (std::size_t p = 0; p < decl.size(); ++p) {
        const ParamInfo& d = decl[p];
        Slot& s = slots[p];
        s.out = d.flags & PARAMFLAG_FOUT;
        s.retval = d.flags & PARAMFLAG_FRETVAL;
        if (s.retval) {
            if (d.vt != VT_VARIANT) s.value.vt = VT_EMPTY;
            words[p] = wordOf(d, s);
            continue;
        }
        UINT argIndex = static_cast<UINT>(source[p]);
        VARIANT* arg = &params->rgvarg[argIndex];
        if (s.out) {
            // An out value needs somewhere to go: a reference of its own type,
            // or a reference to a VARIANT.
            VARTYPE base = arg->vt & ~VT_BYREF;
            if (!(arg->vt & VT_BYREF) || !arg->byref || (base != d.vt && base != VT_VARIANT)) {
                if (argError) *argError = argIndex;
                return DISP_E_TYPEMISMATCH;
            }
            s.target = arg;
            if (d.flags & PARAMFLAG_FIN) {
                // in/out: the current value goes in, converted to the declared type
                HRESULT hr = VariantChangeType(&s.value, arg, 0, d.vt);
                if (FAILED(hr)) {
                    if (argError) *argError = argIndex;
                    return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
                }
            }
        } else {
            HRESULT hr = VariantChangeType(&s.value, arg, 0, d.vt);
            if (FAILED(hr)) {
                if (argError) *argError = argIndex;
                return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
            }
            if (d.iid != GUID_NULL && s.value.punkVal) {
                // An interface parameter of a named type gets exactly that interface.
                void* p2 = nullptr;
                if (FAILED(s.value.punkVal->QueryInterface(d.iid, &p2))) {
                    if (argError) *argError = argIndex;
                    return DISP_E_TYPEMISMATCH;
                }
                s.value.punkVal->Release();
                s.value.punkVal = static_cast<IUnknown*>(p2);
            }
        }
        words[p] = wordOf(d, s);
    }

    HRESULT hr = callSlot(instance, slot, words, decl.size());
    // The callee wrote the out storage as raw values of the declared type; type
    // the slots so that every path below releases what they hold.
    for (std::size_t p = 0; p < decl.size(); ++p) {
        Slot& s = slots[p];
        if (s.out && decl[p].vt != VT_VARIANT) s.value.vt = decl[p].vt;
    }
    if (FAILED(hr)) {
        if (exception) {
            *exception = EXCEPINFO{};
            exception->scode = hr;
            exception->bstrSource = allocBstr(info.name);
        }
        return exception ? DISP_E_EXCEPTION : hr;
    }
    for (std::size_t p = 0; p < decl.size(); ++p) {
        Slot& s = slots[p];
        if (s.retval) {
            if (result) {
                *result = s.value;
                VariantInit(&s.value);
            }
        } else if (s.out) {
            storeOut(decl[p], s);
        }
    }
    return hr;
}

}  // namespace automation
