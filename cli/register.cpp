// audiolib register, unregister: they work on the registry file, not on a library.
#include "app/register.h"
#include "cli/command.h"

void addRegisterCommands(CLI::App& app, Command& c) {
    for (const bool unregister : {false, true}) {
        CLI::App* sub = app.add_subcommand(unregister ? "unregister" : "register",
                                           unregister ? "remove the automation components from the registry"
                                                      : "register the automation components (library objects "
                                                        "and media component) in the registry");
        // Parsing only stores the work in c.run; the registry is touched when that is called. The
        // flag is captured by value because the loop variable is gone by then, while c is held by
        // reference and must outlive the parse.
        sub->callback([&c, unregister] { c.run = [unregister] { out(registerComponents(unregister)); }; });
    }
}
