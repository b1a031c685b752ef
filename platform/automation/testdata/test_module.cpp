// The test module: serves the test class through the module entry points.
#include "platform/automation/module_exports.h"
#include "platform/automation/testdata/calc.h"

namespace {

struct ModuleSetup {
    ModuleSetup() { automation::thisModule().init(calc::moduleDesc()); }
    ~ModuleSetup() { automation::thisModule().term(); }
} setup;

}  // namespace

AUTOMATION_MODULE_ENTRY_POINTS
