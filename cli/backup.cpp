// audiolib backup, compact.
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/backup.h"
#include "cli/command.h"

namespace {

// Objects copied so far, on a terminal and for libraries large enough to take a while.
dbCopyProgress copyProgress(const Command& c, const char* doing) {
    // Without a progress display the caller gets an empty callback.
    if (!c.progress) return {};
    // The time of the last print is shared state on the heap, since the lambda outlives this call
    // and cannot assign to its own copies. It starts at the clock's epoch.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [doing, last](uint64_t done, uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (total < 20000) return;
        // At most ten prints a second; the final call passes whatever the time, so that the
        // counter is erased below.
        if (done < total && now - *last < std::chrono::milliseconds(100)) return;
        *last = now;
        std::fprintf(stderr, "\r%s: %llu of %llu objects", doing, static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
        if (done == total) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    };
}

void printSizes(const Command& c, const CopySizes& sizes, const std::string& file) {
    if (c.json) {
        out(dumpJson(ojson{{"file", file}, {"sizeBefore", sizes.before}, {"sizeAfter", sizes.after}}) + "\n");
        return;
    }
    out(alignedRows({{"before", std::to_string(sizes.before) + " bytes"},
                     {"after", std::to_string(sizes.after) + " bytes"}}));
}

void backupCommand(const Command& c, const std::string& target) {
    Session s = c.session(LibraryAccess::read);
    printSizes(c, backupLibrary(s, target, copyProgress(c, "copying")), target);
}

void compactCommand(const Command& c) {
    Session s = c.session(LibraryAccess::change);
    printSizes(c, compactLibrary(s, copyProgress(c, "compacting")), s.path());
}

}  // namespace

void addBackupCommands(CLI::App& app, Command& c) {
    CLI::App* backup = app.add_subcommand(
        "backup", "copy the library's committed state to FILE while others may read it (a writer makes it wait)");
    // The option writes into this string at parse time, after this function has returned, so the
    // string lives on the heap and the callbacks keep it alive.
    auto target = std::make_shared<std::string>();
    backup->add_option("FILE", *target, "the copy; replaced when it exists")->required();
    // Parsing just stores the work in c.run; c is held by reference and must outlive the parser's
    // callbacks.
    backup->callback([&c, target] { c.run = [&c, target] { backupCommand(c, *target); }; });
    CLI::App* compact =
        app.add_subcommand("compact", "give the library's free space back: replace the file by a packed copy");
    compact->callback([&c] { c.run = [&c] { compactCommand(c); }; });
}
