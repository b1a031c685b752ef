// The web module as `audiolib serve` finds it, and the error when it cannot.
#include "web/loader.h"

#include <gtest/gtest.h>

#include "app/error.h"

namespace {

TEST(WebModule, TheBuiltModuleHasTheEntryPoint) {
    EXPECT_NE(loadWebModule(audiolibWebModuleName, AL_WEB_MODULE_BUILT), nullptr);
}

TEST(WebModule, AModuleThatCannotServeIsAFailureThatSaysWhy) {
    const struct {
        const char* name;
        const char* fallback;
        const char* says;
    } cases[] = {
        {"libaudiolib-no-such.so", "/nonexistent/libaudiolib-no-such.so", "libaudiolib-no-such.so"},
        // A shared object that loads but is not the web module.
        {"libaudiolib-no-such.so", AL_UNICODE_MODULE_BUILT, "has no audiolibWebServe"},
    };
    for (const auto& c : cases) {
        try {
            loadWebModule(c.name, c.fallback);
            ADD_FAILURE() << c.fallback << " loaded";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), AppErrorCode::failed);
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(std::string("cannot load the web server ") + c.name + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
}

}  // namespace
