// Shared objects of the program itself, loaded when first needed, so that a
// process pays for a large library (TagLib, ICU) only when it uses it.
#pragma once

#include <string>

// The address of symbol in the program's module fileName, loaded from the
// folder of the running program, else from fallbackPath (where the build put
// it). A module is never unloaded. Null when neither loads or has the symbol;
// why then says what failed.
void* osProgramModuleSymbol(const char* fileName, const char* fallbackPath, const char* symbol, std::string& why);
