#include "platform/automation/object.h"

namespace automation {

HRESULT queryFromTable(void* self, std::span<const InterfaceEntry> table, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (table.empty()) return E_NOINTERFACE;
    auto* base = static_cast<unsigned char*>(self);
    // The unknown of the object is its first interface, whatever is asked
    // through, so that every query for it gives the same pointer.
    const InterfaceEntry* found = iid == IID_IUnknown ? &table[0] : nullptr;
    for (std::size_t i = 0; !found && i < table.size(); ++i)
        if (*table[i].iid == iid) found = &table[i];
    if (!found) return E_NOINTERFACE;
    auto* itf = reinterpret_cast<IUnknown*>(base + found->offset);
    itf->AddRef();
    *out = itf;
    return S_OK;
}

}  // namespace automation
