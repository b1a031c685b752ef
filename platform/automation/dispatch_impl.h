// DispatchImpl<IThing, IID_IThing>: the dispatch half of a dual interface,
// implemented from the module's type information of IThing. A class derives
// from it instead of from IThing and writes only IThing's own methods.
#pragma once

#include "platform/automation/interfaces.h"
#include "platform/automation/module.h"
#include "platform/automation/typelib.h"

namespace automation {

template <class Itf, const IID& Iid>
class DispatchImpl : public Itf {
public:
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = thisModule().interfaceData(Iid) ? 1 : 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override
    {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return thisModule().typeInfo(Iid, info);
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        const InterfaceData* d = thisModule().interfaceData(Iid);
        if (!d) return E_UNEXPECTED;
        return dispatchGetIDsOfNames(*d, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID reserved, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override
    {
        if (reserved != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        const InterfaceData* d = thisModule().interfaceData(Iid);
        if (!d) return E_UNEXPECTED;
        return dispatchInvoke(*d, static_cast<Itf*>(this), id, flags, params, result, exception, argError);
    }
};

}  // namespace automation
