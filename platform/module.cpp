/*
 * Finds a symbol by loading a shared object, trying the running program's folder before the
 * fallback path.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {

std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the length must be given.
    const std::string exe(path, size_t(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash + 1);
}

}  // namespace

void* osProgramModuleSymbol(const char* fileName, const char* fallbackPath, const char* symbol, std::string& why) {
    why.clear();
    for (const std::string& path : {programFolder() + fileName, std::string(fallbackPath)}) {
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // Keeps the first load error, as the second attempt would otherwise hide it.
            if (why.empty()) why = ::dlerror();
            continue;
        }
        if (void* address = ::dlsym(module, symbol)) return address;
        // Replaces any load error, since this module did load.
        why = path + " has no " + symbol;
    }
    return nullptr;
}
