// BSTR: a length-prefixed UTF-16 string allocated by the runtime.
//
// The pointer addresses the first character; the 32-bit length in bytes sits
// just before it and a NUL unit follows the last character, so a BSTR can be
// read as a terminated string too. A null BSTR is the empty string: every
// function here accepts it. A BSTR is owned by whoever the interface says
// receives it and is released with SysFreeString.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/types.h"

using BSTR = OLECHAR*;

// Copies a NUL-terminated string; null in gives null out.
BSTR SysAllocString(const OLECHAR* text);
// Copies `length` units from `text`, or leaves them zero when `text` is null.
// Returns null when the length cannot be represented or memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
UINT SysStringLen(BSTR text);
void SysFreeString(BSTR text);

namespace automation {
BSTR allocBstr(std::u16string_view text);
std::u16string_view bstrView(BSTR text);
// UTF-8 <-> BSTR through the platform's text conversion.
BSTR bstrFromUtf8(std::string_view text);
std::string bstrToUtf8(BSTR text);
}  // namespace automation
