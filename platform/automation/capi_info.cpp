// What the C interface tells about objects and failures: the last error of
// the thread, an object's interface name and its plain properties.
#include <string>

#include "platform/automation/capi_internal.h"
#include "platform/automation/interfaces.h"
#include "platform/automation/object.h"

using automation::ComPtr;
using capi::finish;

namespace {

// object is cast without a check, so it must be a dispatch interface pointer. Success without type
// information becomes E_NOTIMPL, so callers may use info once FAILED is ruled out.
HRESULT typeInfoOf(void* object, ComPtr<ITypeInfo>& info)
{
    if (!object) return E_POINTER;
    HRESULT hr = static_cast<IDispatch*>(object)->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put());
    if (SUCCEEDED(hr) && !info) hr = E_NOTIMPL;
    return hr;
}

bool plain(VARTYPE vt) { return vt == VT_I2 || vt == VT_I4 || vt == VT_BOOL || vt == VT_BSTR; }

}  // namespace

// Does not go through finish, so reading the error leaves it in place and it can be read again.
AL_CAPI int32_t al_last_error(char** message)
{
    if (message) *message = capi::copyString(capi::lastErrorMessage());
    return capi::lastErrorCode();
}

AL_CAPI int32_t al_get_type_name(void* object, char** name)
{
    if (!name) return finish(E_POINTER);
    *name = nullptr;
    ComPtr<ITypeInfo> info;
    HRESULT hr = typeInfoOf(object, info);
    if (FAILED(hr)) return finish(hr);
    BSTR text = nullptr;
    // MEMBERID_NIL asks for the name of the type itself, not of a member.
    if (FAILED(hr = info->GetDocumentation(MEMBERID_NIL, &text, nullptr, nullptr, nullptr))) return finish(hr);
    *name = capi::copyString(automation::bstrToUtf8(text));
    SysFreeString(text);
    return finish(*name ? S_OK : E_OUTOFMEMORY);
}

AL_CAPI int32_t al_get_property_names(void* object, char** names)
{
    if (!names) return finish(E_POINTER);
    *names = nullptr;
    ComPtr<ITypeInfo> info;
    HRESULT hr = typeInfoOf(object, info);
    if (FAILED(hr)) return finish(hr);
    TYPEATTR* attr = nullptr;
    if (FAILED(hr = info->GetTypeAttr(&attr))) return finish(hr);
    std::string out;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        // The type information describes a getter's value as a parameter marked as the return
        // value, so exactly one parameter means no arguments; an indexed getter has two or more
        // and is left out. Checking the count first also ensures that element 0 exists. A property
        // that can be written too is listed once, as its put function has another invkind.
        const bool readsPlainValue = f->invkind == INVOKE_PROPERTYGET && f->cParams == 1 &&
                                     (f->lprgelemdescParam[0].wParamFlags & PARAMFLAG_FRETVAL) &&
                                     plain(f->lprgelemdescParam[0].vt);
        BSTR name = nullptr;
        UINT count = 0;
        if (readsPlainValue && SUCCEEDED(info->GetNames(f->memid, &name, 1, &count)) && count == 1) {
            out += automation::bstrToUtf8(name);
            out += '\n';
            SysFreeString(name);
        }
        info->ReleaseFuncDesc(f);
    }
    info->ReleaseTypeAttr(attr);
    *names = capi::copyString(out);
    return finish(*names ? S_OK : E_OUTOFMEMORY);
}
