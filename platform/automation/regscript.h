// Registration scripts: text that says which registry keys and values a module
// adds when it registers and removes when it unregisters.
//
// One statement per line; blank lines and lines starting with '#' are ignored.
//   key PATH [= TEXT]         makes the key (and its parents) and sets its default
//                             value; unregistering removes it with everything below
//   replace PATH [= TEXT]     like key, but registering first removes an existing key
//                             of that path with everything below it, so stale
//                             entries of an earlier registration do not survive
//   keep PATH [= TEXT]        makes the key when missing; never removed (keys shared
//                             with other modules, such as Classes\CLSID)
//   value PATH NAME = TEXT    a named value of key PATH; unregistering removes it
// PATH, NAME and TEXT are bare words (no blanks, quotes or '=') or quoted
// strings with \" and \\ escapes. In each of them %NAME% is replaced by the
// substitution NAME (MODULE, CLSID, ... as the module supplies them) and %% by
// a single '%'; an unknown name is an error. Registering twice leaves one set
// of keys.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/automation/registry.h"

namespace automation {

using Substitutions = std::map<std::string, std::string>;

// Applies the script to `tree` (registering or unregistering). On a syntax
// error or unknown substitution: E_INVALIDARG, `why` says which line, and the
// tree is left as it was.
HRESULT applyRegistrationScript(std::string_view script, const Substitutions& substitutions, bool registering,
                                RegistryTree& tree, std::string* why = nullptr);

}  // namespace automation
