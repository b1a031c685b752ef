// Internal: a type library read back, with the slot of every member computed.
#pragma once

#include <memory>
#include <vector>

#include "platform/automation/typelib.h"

namespace automation {

struct InterfaceData {
    const TypeLibData* lib = nullptr;
    std::size_t index = 0;               // in lib->info.interfaces
    std::vector<int> slots;              // per member; -1 for a pure dispatch interface
    int slotCount = 0;                   // methods in the table, parents included
    const InterfaceInfo& info() const;
};

struct TypeLibData {
    TypeLibInfo info;
    std::vector<InterfaceData> interfaces;
};

inline const InterfaceInfo& InterfaceData::info() const { return lib->info.interfaces[index]; }

// Case-insensitive comparison of member and parameter names (ASCII and Latin-1
// letters), as clients that go by name expect.
bool namesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace automation
