// The entry point of the web module (libaudiolib-web.so), which `audiolib
// serve` loads (web/loader.h): the one symbol it exports.
#include "app/error.h"
#include "web/loader.h"

extern "C" __attribute__((visibility("default"))) bool audiolibWebServe(const ServeSettings* settings, int* code,
                                                                        std::string* message) {
    try {
        serveLibrary(*settings);
        return true;
    } catch (const AppError& e) {
        *code = static_cast<int>(e.code());
        *message = e.what();
    } catch (const std::exception& e) {
        *code = static_cast<int>(AppErrorCode::failed);
        *message = e.what();
    }
    return false;
}
