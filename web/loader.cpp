/*
 * Finds the server's entry point in a shared module, calls it, and turns a false return into an
 * AppError.
 */
#include "web/loader.h"

#include "app/error.h"
#include "platform/module.h"

audiolibWebModuleEntry loadWebModule(const char* moduleName, const char* fallbackPath) {
    std::string why;
    auto entry = reinterpret_cast<audiolibWebModuleEntry>(
        osProgramModuleSymbol(moduleName, fallbackPath, audiolibWebModuleEntryName, why));
    if (entry == nullptr) throwFailed(std::string("cannot load the web server ") + moduleName + ": " + why);
    return entry;
}

void serveLibraryFromModule(const ServeSettings& settings) {
    int code = 0;
    std::string message;
    if (!loadWebModule(audiolibWebModuleName, AL_WEB_MODULE_BUILT)(&settings, &code, &message)) {
        // The code crossed the module's boundary as an int; the cast makes it an AppErrorCode
        // again.
        throw AppError(static_cast<AppErrorCode>(code), message);
    }
}
