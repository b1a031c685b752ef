// What the sources of the C interface share: value conversion and the
// thread's last error. Not part of the interface itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/capi.h"
#include "platform/automation/variant.h"

#define AL_CAPI extern "C" __attribute__((visibility("default")))

namespace capi {

// A malloc'd copy (released with al_string_free); null when out of memory.
char* copyString(std::string_view s);
// VARIANT -> al_value; the value takes over what the variant owned.
int32_t fromVariant(VARIANT& v, al_value& out);

// Records the outcome of an interface call for al_last_error and returns hr.
// code: what the component reported (hr unless it said more); description:
// its own text, if any; source: who failed (an interface name), if known.
int32_t finish(int32_t hr, std::string_view description = {}, std::string_view source = {}, int32_t code = 0);
// The code and message finish recorded last on this thread.
int32_t lastErrorCode();
const std::string& lastErrorMessage();

}  // namespace capi
