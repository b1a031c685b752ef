// libaudiolibrary2.so: the module object over the six classes, set up when the
// shared object loads and ended when it unloads, and its entry points.
#include "automation/typelibrary.h"
#include "platform/automation/module_exports.h"

namespace {

struct ModuleSetup {
    ModuleSetup() { automation::thisModule().init(audiolibrary2::moduleDesc()); }
    ~ModuleSetup() { automation::thisModule().term(); }
} setup;

}  // namespace

AUTOMATION_MODULE_ENTRY_POINTS
