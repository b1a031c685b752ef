/*
 * Exposes the automation runtime through plain C functions, with UTF-8 strings and al_value in
 * place of BSTR and VARIANT. al_invoke turns arguments into VARIANTs, calls the object and turns
 * the result back. Functions that return a result code pass it through finish, which records code
 * and message for the calling thread. Returned strings and objects belong to the caller, who gives
 * them back with al_string_free, al_release or al_value_clear.
 */
#include "platform/automation/capi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/automation/capi_internal.h"
#include "platform/automation/interfaces.h"
#include "platform/automation/module_exports.h"
#include "platform/automation/runtime.h"
#include "platform/automation/types.h"
#include "platform/text.h"

namespace capi {

namespace {

struct LastError {
    int32_t code = 0;
    std::string message;
};
thread_local LastError lastError;

}  // namespace

// Returns hr unchanged, so callers can end with it. Success wipes the previous error. On failure a
// nonzero code replaces hr in the record, and without a description the message becomes the
// source, a colon and the text for the code.
int32_t finish(int32_t hr, std::string_view description, std::string_view source, int32_t code)
{
    LastError& e = lastError;
    if (SUCCEEDED(hr)) {
        e.code = 0;
        e.message.clear();
        return hr;
    }
    e.code = code ? code : hr;
    if (!description.empty()) {
        e.message = description;
    } else {
        e.message = source.empty() ? std::string() : std::string(source) + ": ";
        e.message += automation::resultText(e.code);
    }
    return hr;
}

int32_t lastErrorCode() { return lastError.code; }
const std::string& lastErrorMessage() { return lastError.message; }

char* copyString(std::string_view s)
{
    // Uses malloc because al_string_free and al_value_clear release with free.
    auto* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return out;
}

int32_t fromVariant(VARIANT& v, al_value& out)
{
    out = al_value{AL_EMPTY, 0, nullptr, nullptr};
    switch (v.vt) {
    case VT_EMPTY: break;
    case VT_I2: out.kind = AL_INT; out.i = v.iVal; break;
    case VT_I4: out.kind = AL_INT; out.i = v.lVal; break;
    case VT_BOOL: out.kind = AL_BOOL; out.i = v.boolVal ? 1 : 0; break;
    case VT_BSTR:
        out.kind = AL_STRING;
        out.s = copyString(automation::bstrToUtf8(v.bstrVal));
        if (!out.s) return E_OUTOFMEMORY;
        break;
    case VT_DISPATCH:
        out.kind = AL_OBJECT;
        out.object = v.pdispVal;
        // The reference moves to out. Resetting v without clearing it keeps that reference from
        // being released.
        VariantInit(&v);
        return S_OK;
    case VT_UNKNOWN: {
        out.kind = AL_OBJECT;
        void* d = nullptr;
        // QueryInterface adds a reference of its own, so the VariantClear below drops just the
        // original one. An object without IDispatch comes back as AL_OBJECT with a null pointer.
        if (v.punkVal && SUCCEEDED(v.punkVal->QueryInterface(IID_IDispatch, &d))) out.object = d;
        break;
    }
    default: VariantClear(&v); return DISP_E_BADVARTYPE;
    }
    VariantClear(&v);
    return S_OK;
}

namespace {

// al_value -> VARIANT owning copies of what it needs.
int32_t toVariant(const al_value& in, VARIANT& v)
{
    VariantInit(&v);
    switch (in.kind & ~AL_BYREF) {
    case AL_EMPTY: break;
    case AL_INT: v.vt = VT_I4; v.lVal = in.i; break;
    case AL_BOOL: v.vt = VT_BOOL; v.boolVal = in.i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case AL_STRING:
        v.vt = VT_BSTR;
        v.bstrVal = automation::bstrFromUtf8(in.s ? in.s : "");
        if (!v.bstrVal) return E_OUTOFMEMORY;
        break;
    case AL_OBJECT:
        v.vt = VT_DISPATCH;
        v.pdispVal = static_cast<IDispatch*>(in.object);
        if (v.pdispVal) v.pdispVal->AddRef();
        break;
    default: return E_INVALIDARG;
    }
    return S_OK;
}

}  // namespace

}  // namespace capi

using capi::finish;

AL_CAPI int32_t al_initialize(void) { return finish(CoInitialize(nullptr)); }
AL_CAPI void al_uninitialize(void) { CoUninitialize(); }

AL_CAPI int32_t al_create(const char* name, void** object)
{
    if (!object) return finish(E_POINTER);
    *object = nullptr;
    if (!name) return finish(E_POINTER);
    std::u16string w = utf8ToUtf16(name);
    CLSID clsid;
    HRESULT hr = CLSIDFromString(w.c_str(), &clsid);
    if (FAILED(hr)) return finish(hr);
    // Asks for IDispatch because al_get_id and al_invoke cast the pointer to that type.
    return finish(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object));
}

AL_CAPI int32_t al_get_id(void* object, const char* name, int32_t* dispid)
{
    if (!object || !name || !dispid) return finish(E_POINTER);
    std::u16string w = utf8ToUtf16(name);
    LPOLESTR names[1] = {w.data()};
    return finish(static_cast<IDispatch*>(object)->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, dispid));
}

AL_CAPI int32_t al_invoke(void* object, int32_t dispid, int32_t flags, al_value* args, int32_t count,
                          al_value* result)
{
    if (result) *result = al_value{AL_EMPTY, 0, nullptr, nullptr};
    if (!object || (count > 0 && !args)) return finish(E_POINTER);
    if (count < 0 || count > 64) return finish(E_INVALIDARG);
    std::size_t n = static_cast<std::size_t>(count);
    // Values first, then the by-reference wrappers that point at them;
    // rgvarg is in reverse order.
    std::vector<VARIANT> values(n), rg(n);
    HRESULT hr = S_OK;
    std::string description, source;
    int32_t code = 0;
    std::size_t made = 0;
    for (; made < n; ++made) {
        hr = capi::toVariant(args[made], values[made]);
        if (FAILED(hr)) break;
    }
    if (SUCCEEDED(hr)) {
        for (std::size_t k = 0; k < n; ++k) {
            // For arguments a, b, c the first goes to rg[2] and the last to rg[0].
            VARIANT& r = rg[n - 1 - k];
            if (args[k].kind & AL_BYREF) {
                VariantInit(&r);
                r.vt = VT_BYREF | VT_VARIANT;
                r.pvarVal = &values[k];
            } else {
                // A shallow copy: values keeps ownership, so rg must never be cleared.
                r = values[k];
            }
        }
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{rg.data(), nullptr, static_cast<UINT>(n), 0};
        if (flags & AL_PROPERTYPUT) {
            // A property put has to name its new value. The name applies to rg[0], which is the
            // caller's last argument.
            params.rgdispidNamedArgs = &put;
            params.cNamedArgs = n ? 1 : 0;
        }
        VARIANT out;
        VariantInit(&out);
        EXCEPINFO info{};
        UINT argErr = 0;
        hr = static_cast<IDispatch*>(object)->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT,
                                                     static_cast<WORD>(flags), &params, &out, &info, &argErr);
        if (hr == DISP_E_EXCEPTION) {
            code = info.scode;
            // The texts are copied out before clearExcepInfo is called on the structure.
            if (info.bstrDescription) description = automation::bstrToUtf8(info.bstrDescription);
            if (info.bstrSource) source = automation::bstrToUtf8(info.bstrSource);
        }
        clearExcepInfo(&info);
        if (SUCCEEDED(hr)) {
            if (result)
                hr = capi::fromVariant(out, *result);
            else
                VariantClear(&out);
            // By-reference arguments are written back after a successful call; if Invoke fails,
            // args stays as the caller passed it. The flag is set again so the array can be used
            // for another call.
            for (std::size_t k = 0; k < n && SUCCEEDED(hr); ++k)
                if (args[k].kind & AL_BYREF) {
                    al_value v;
                    hr = capi::fromVariant(values[k], v);
                    v.kind |= AL_BYREF;
                    args[k] = v;
                }
        } else {
            VariantClear(&out);
        }
    }
    // Clears the values that were built, also after a conversion failed halfway. Those already
    // moved out are empty by now.
    for (std::size_t k = 0; k < made; ++k) VariantClear(&values[k]);
    return finish(hr, description, source, code);
}

AL_CAPI uint32_t al_add_ref(void* object) { return object ? static_cast<IUnknown*>(object)->AddRef() : 0; }
AL_CAPI uint32_t al_release(void* object) { return object ? static_cast<IUnknown*>(object)->Release() : 0; }

// Leaves the value empty, so clearing it twice does no harm. Its string must come from malloc, as
// those from al_string_alloc do.
AL_CAPI void al_value_clear(al_value* value)
{
    if (!value) return;
    switch (value->kind & ~AL_BYREF) {
    case AL_STRING: std::free(value->s); break;
    case AL_OBJECT: if (value->object) static_cast<IUnknown*>(value->object)->Release(); break;
    default: break;
    }
    *value = al_value{AL_EMPTY, 0, nullptr, nullptr};
}

AL_CAPI char* al_string_alloc(const char* text) { return text ? capi::copyString(text) : nullptr; }
AL_CAPI void al_string_free(char* text) { std::free(text); }

namespace {

// Loads the module just for this call. A missing file reports the loader's text, a missing entry
// point reports path and name, and a failure of the function itself gets the standard text for its
// code.
int32_t callRegistration(const char* path, const char* entry)
{
    if (!path) return finish(E_POINTER);
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return finish(CO_E_DLLNOTFOUND, why ? why : "");
    }
    auto fn = reinterpret_cast<automation::DllRegisterServerFn>(::dlsym(handle, entry));
    HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    ::dlclose(handle);
    return finish(hr, fn ? "" : std::string(path) + " has no " + entry);
}

}  // namespace

AL_CAPI int32_t al_register_module(const char* path) { return callRegistration(path, "DllRegisterServer"); }
AL_CAPI int32_t al_unregister_module(const char* path) { return callRegistration(path, "DllUnregisterServer"); }
AL_CAPI void al_free_unused_modules(void) { CoFreeUnusedLibraries(); }
