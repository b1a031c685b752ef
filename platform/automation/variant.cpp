/*
 * Manages the lifetime of VARIANT values and converts them between kinds. A conversion first reads
 * its source through any reference into a borrowed view, builds an owned result beside it, and
 * releases the destination only once that result is complete, so a failed conversion leaves the
 * destination as it was. Strings are duplicated and interfaces gain a reference whenever a value
 * is copied, and VariantClear gives both back. The kind tag decides which union member is valid,
 * so the entry points check it before acting on a value.
 */
#include "platform/automation/variant.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/automation/interfaces.h"

namespace {

bool knownScalar(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
        return true;
    default:
        return false;
    }
}

// A reference may point to a VARIANT or to a scalar that has storage, so references to empty or
// null are refused. For example 0x4003 strips to VT_I4 and passes, while a bare VT_VARIANT does
// not.
bool knownKind(VARTYPE vt)
{
    if (vt & VT_BYREF) {
        VARTYPE base = vt & ~VT_BYREF;
        return base == VT_VARIANT || (knownScalar(base) && base != VT_EMPTY && base != VT_NULL);
    }
    return knownScalar(vt);
}

// Reads a by-reference value as a by-value view (owning nothing).
bool readThrough(const VARIANT* src, VARIANT& view)
{
    // The view shares the source's string or interface pointer without taking a reference, so it
    // must never be passed to VariantClear and is valid only while the source is.
    if (!(src->vt & VT_BYREF)) {
        view = *src;
        return true;
    }
    VARTYPE base = src->vt & ~VT_BYREF;
    if (!src->byref) return false;
    VariantInit(&view);
    switch (base) {
    case VT_VARIANT:
        if (src->pvarVal->vt & VT_BYREF) return false;  // one level only
        view = *src->pvarVal;
        return true;
    case VT_I2: view.iVal = *src->piVal; break;
    case VT_I4: view.lVal = *src->plVal; break;
    case VT_ERROR: view.scode = *src->plVal; break;
    case VT_BOOL: view.boolVal = *src->pboolVal; break;
    case VT_BSTR: view.bstrVal = *src->pbstrVal; break;
    case VT_DISPATCH: view.pdispVal = *src->ppdispVal; break;
    case VT_UNKNOWN: view.punkVal = *src->ppunkVal; break;
    default: return false;
    }
    view.vt = base;
    return true;
}

// Folds ASCII letters only, which is enough for matching "true" and "false" independently of the
// locale.
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Decimal integer with optional sign and surrounding blanks.
HRESULT parseInteger(std::u16string_view s, long long lo, long long hi, long long& out)
{
    std::size_t i = 0, n = s.size();
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == n) return DISP_E_TYPEMISMATCH;
    long long v = 0;
    bool overflow = false;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return DISP_E_TYPEMISMATCH;
        // Checked before multiplying, so the step below cannot overflow. After an overflow v stays
        // put but the scan goes on, so a later non-digit still yields a type mismatch rather than
        // an overflow.
        if (v > (std::numeric_limits<long long>::max() - 9) / 10)
            overflow = true;
        else
            v = v * 10 + (s[i] - '0');
    }
    // The sign is applied before the range check so that the lowest value is accepted: "-32768"
    // accumulates 32768, is negated and fits a 2-byte integer.
    if (negative) v = -v;
    if (overflow || v < lo || v > hi) return DISP_E_OVERFLOW;
    out = v;
    return S_OK;
}

// Empty counts as 0 and true as -1, matching VARIANT_TRUE. For the numeric kinds out is written
// even when the range check fails, so callers must test the result before using it.
HRESULT toInteger(const VARIANT& v, long long lo, long long hi, long long& out)
{
    switch (v.vt) {
    case VT_EMPTY: out = 0; return S_OK;
    case VT_I2: out = v.iVal; break;
    case VT_I4: out = v.lVal; break;
    case VT_BOOL: out = v.boolVal ? -1 : 0; break;
    case VT_BSTR: return parseInteger(automation::bstrView(v.bstrVal), lo, hi, out);
    default: return DISP_E_TYPEMISMATCH;
    }
    return (out < lo || out > hi) ? DISP_E_OVERFLOW : S_OK;
}

}  // namespace

void VariantInit(VARIANT* v)
{
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->byref = nullptr;
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v) return E_POINTER;
    if (!knownKind(v->vt)) return DISP_E_BADVARTYPE;
    // By-reference kinds have other tag values and reach the default branch, so what they point to
    // is not released.
    switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
    case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
    default: break;
    }
    // Resetting the tag makes a second clear harmless.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src)
{
    if (!dest || !src) return E_POINTER;
    if (!knownKind(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        // Copying by stored length keeps embedded zero characters. This happens before dest is
        // cleared, so running out of memory leaves dest unchanged.
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
        src->punkVal->AddRef();
    }
    if (dest != src) {
        // A dest of unknown kind is refused, and the new string or reference is given back.
        // Callers must therefore initialise dest first.
        HRESULT hr = VariantClear(dest);
        if (FAILED(hr)) {
            VariantClear(&copy);
            return hr;
        }
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt)
{
    if (!dest || !src) return E_POINTER;
    if (!knownKind(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT in;
    if (!readThrough(src, in)) return DISP_E_TYPEMISMATCH;

    VARIANT out;
    VariantInit(&out);
    HRESULT hr = S_OK;
    long long n = 0;
    switch (vt) {
    case VT_VARIANT:
        // The view owns nothing, so a real copy is needed before it can be stored in dest.
        hr = VariantCopy(&out, &in);
        break;
    case VT_I2:
        hr = toInteger(in, std::numeric_limits<SHORT>::min(), std::numeric_limits<SHORT>::max(), n);
        out.iVal = static_cast<SHORT>(n);
        break;
    case VT_I4:
        hr = toInteger(in, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), n);
        out.lVal = static_cast<LONG>(n);
        break;
    case VT_BOOL:
        if (in.vt == VT_BSTR) {
            auto s = automation::bstrView(in.bstrVal);
            if (equalsIgnoreCase(s, u"true")) {
                n = 1;
            } else if (equalsIgnoreCase(s, u"false")) {
                n = 0;
            } else {
                // Text other than the two words must be a number; one too large for the range is
                // reported as a mismatch, since a boolean has no range to exceed.
                hr = parseInteger(s, std::numeric_limits<long long>::min() / 2, std::numeric_limits<long long>::max() / 2, n);
                if (hr == DISP_E_OVERFLOW) hr = DISP_E_TYPEMISMATCH;
            }
        } else {
            hr = toInteger(in, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), n);
        }
        // Any nonzero number becomes true, so "2" gives VARIANT_TRUE (-1).
        out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR: {
        std::u16string text;
        switch (in.vt) {
        case VT_EMPTY: break;
        case VT_BSTR: text = automation::bstrView(in.bstrVal); break;
        case VT_BOOL: text = in.boolVal ? u"True" : u"False"; break;
        case VT_I2: case VT_I4: {
            std::string digits = std::to_string(in.vt == VT_I2 ? in.iVal : in.lVal);
            text.assign(digits.begin(), digits.end());
            break;
        }
        default: hr = DISP_E_TYPEMISMATCH; break;
        }
        if (SUCCEEDED(hr)) {
            out.bstrVal = automation::allocBstr(text);
            if (!out.bstrVal) hr = E_OUTOFMEMORY;
        }
        break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // Empty converts to a null interface pointer, and a null pointer of either interface kind
        // stays null without a query.
        if (in.vt == VT_EMPTY) {
            out.punkVal = nullptr;
        } else if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) {
            hr = DISP_E_TYPEMISMATCH;
        } else if (!in.punkVal) {
            out.punkVal = nullptr;
        } else if (vt == in.vt) {
            out.punkVal = in.punkVal;
            out.punkVal->AddRef();
        } else {
            void* p = nullptr;
            // A successful query hands back a pointer that already carries its own reference, so
            // no AddRef follows here, unlike in the same-kind branch above.
            hr = in.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
            if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
            out.punkVal = static_cast<IUnknown*>(p);
        }
        break;
    default:
        hr = DISP_E_BADVARTYPE;
        break;
    }
    if (FAILED(hr)) return hr;
    // For VT_VARIANT the copy already carries the source's own kind, which must be kept.
    if (vt != VT_VARIANT) out.vt = vt;
    // Only now may dest (which may be src) be released.
    if (dest == src) {
        VariantClear(dest);
    } else {
        HRESULT c = VariantClear(dest);
        // Unlike VariantCopy, a dest whose kind is unknown is overwritten rather than refused;
        // nothing is released for it.
        if (FAILED(c)) VariantInit(dest);
    }
    *dest = out;
    return S_OK;
}

// Frees the three strings, then zeroes the whole structure, so it can be reused or cleared again.
void clearExcepInfo(EXCEPINFO* info)
{
    if (!info) return;
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    *info = EXCEPINFO{};
}
