// The type library "TarnAUDIOLIBRARY2Lib" (version 2.0) of the library
// objects, and the module description of libaudiolibrary2.so: the six classes
// with their registration scripts (resources 101 to 111, substitutions
// MODULE, CLSID and LIBID) and the type library as resource 1.
#pragma once

#include "platform/automation/module.h"
#include "platform/automation/typelib.h"

namespace audiolibrary2 {

automation::TypeLibInfo typeLibrary();
// Valid for the life of the process.
const automation::ModuleDesc& moduleDesc();

}  // namespace audiolibrary2
