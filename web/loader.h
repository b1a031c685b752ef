// The web server as a module of the program (libaudiolib-web.so), loaded by
// `audiolib serve` alone: the HTTP library and what it pulls in (TLS,
// compression) cost nothing to every other command.
//
// The module holds its own private copy of the layers below web/, so no C++
// type crosses its boundary but the settings (plain strings and numbers of one
// standard library): a failure comes back as a code and a message.
#pragma once

#include <string>

#include "web/server.h"

// The module's entry point: serveLibrary; false when it failed (AppError
// or another exception), with its code (AppErrorCode) and message.
extern "C" {
typedef bool (*audiolibWebModuleEntry)(const ServeSettings* settings, int* code, std::string* message);
}
constexpr const char* audiolibWebModuleName = "libaudiolib-web.so";
constexpr const char* audiolibWebModuleEntryName = "audiolibWebServe";

// The entry point of moduleName, loaded from the folder of the running program,
// else from fallbackPath. Failed (AppError) when neither loads, saying why.
audiolibWebModuleEntry loadWebModule(const char* moduleName, const char* fallbackPath);

// serveLibrary through the module beside the program (or where the build put
// it); throws the AppError the server failed with.
void serveLibraryFromModule(const ServeSettings& settings);
