// VARIANT, the argument list of dispatch calls and exception information.
//
// Only the kinds the runtime's clients need exist: empty, 2- and 4-byte
// integers, bool, string, dispatch and unknown interfaces, and the by-reference
// forms of each (plus a reference to another VARIANT) for out values.
// A VARIANT owns its string and holds one reference on its interface; a
// by-reference VARIANT owns nothing. VariantClear releases what it owns.
#pragma once

#include "platform/automation/bstr.h"
#include "platform/automation/types.h"

struct IUnknown;
struct IDispatch;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_HRESULT = 25,
    VT_VOID = 24,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        SHORT iVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SHORT* piVal;
        LONG* plVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;

// Arguments of a dispatch call: rgvarg holds them in reverse order (the last
// argument first); the first cNamedArgs entries of rgvarg are the named ones,
// whose parameter positions are in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

void VariantInit(VARIANT* v);
// Releases what v owns and leaves it empty. DISP_E_BADVARTYPE for a kind this
// runtime does not know (v is left as it was).
HRESULT VariantClear(VARIANT* v);
// dest := a deep copy of src (dest is cleared first). By-reference values are
// copied as references.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// dest := src converted to `vt` (a by-value kind, or VT_VARIANT for a plain
// copy); src may be by-reference, it is read through. dest may be src.
// DISP_E_TYPEMISMATCH when no conversion exists, DISP_E_OVERFLOW when the
// value does not fit.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

void clearExcepInfo(EXCEPINFO* info);
