// audiolib serve.
#include <memory>

#include "app/libraryfile.h"
#include "cli/command.h"
#include "web/loader.h"

namespace {

// The settings come as a copy, so filling in the path and the wait leaves the parsed options
// unchanged. An unknown path or a folder that cannot be made ends the command before serving
// starts.
void serveCommand(const Command& c, ServeSettings settings) {
    const std::optional<std::string> path = libraryFilePath(c.db, processEnvironment());
    if (!path) throwFailed("no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)");
    // As for the commands that add: the default library's folder is made,
    // so that an import from the page can make the file.
    if (c.db.empty() && !makeLibraryFolder(*path)) throwFailed("cannot make the folder of the library " + *path);
    settings.libraryPath = *path;
    settings.waitMilliseconds = c.waitMilliseconds();
    serveLibraryFromModule(settings);
}

}  // namespace

void addServeCommands(CLI::App& app, Command& c) {
    // The options write into this object while the command line is parsed, after this function has
    // returned. The shared pointer captured by the callbacks keeps it alive until then and until
    // the command runs.
    auto settings = std::make_shared<ServeSettings>();
    CLI::App* serve = app.add_subcommand(
        "serve",
        "serve the library to a web browser: browse, search, edit, playlists and playback, with a JSON API under "
        "/api/; stops on Ctrl-C (SIGINT) or SIGTERM with the library closed");
    serve->add_option("--port", settings->port, "TCP port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_option("--bind", settings->bind,
                      "address to listen on; other machines reach the library only if this is not the loopback")
        ->capture_default_str();
    // The settings are read when c.run is called, not here, where they still hold their defaults.
    serve->callback([&c, settings] { c.run = [&c, settings] { serveCommand(c, *settings); }; });
}
