// audiolib stats, check.
#include <cstdio>

#include "app/check.h"
#include "app/stats.h"
#include "cli/command.h"

namespace {

// Gives the command line two subcommands, one for library totals and one for a whole-file check.
// Registration only attaches callbacks; a callback stores the matching function in c.run, so the
// work starts when c.run is called, not when the subcommand is recognised. Both functions read
// their options from the same Command, which is captured by reference and must therefore outlive
// the app's callbacks and the stored function. Each prints either one JSON object or plain text,
// depending on c.json.
void statsCommand(const Command& c) {
    Session s = c.session(LibraryAccess::read);
    const LibraryStats st = libraryStats(s);
    if (c.json) {
        out(dumpJson(ojson{{"tracks", st.tracks},
                           {"albums", st.albums},
                           {"artists", st.artists},
                           {"genres", st.genres},
                           {"playlists", st.playlists},
                           {"fileSize", st.fileSize},
                           {"duration", st.duration}}) +
            "\n");
        return;
    }
    // Integer division drops the part second: a duration of 3725900 becomes 3725, shown as
    // 1:02:05.
    const int64_t seconds = st.duration / 1000;
    char total[48];
    // Hours are neither padded nor wrapped into days, so 90061 seconds print as 25:01:01.
    std::snprintf(total, sizeof total, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    out(alignedRows({{"tracks", std::to_string(st.tracks)},
                     {"albums", std::to_string(st.albums)},
                     {"artists", std::to_string(st.artists)},
                     {"genres", std::to_string(st.genres)},
                     {"playlists", std::to_string(st.playlists)},
                     {"file size", std::to_string(st.fileSize) + " bytes"},
                     {"duration", total}}));
}

// Prints one line per problem ("where: what") and a last verdict line, or one
// JSON object; notes (levels that could not be checked) go to the standard
// error stream. A file that is not sound fails the command.
void checkCommand(const Command& c) {
    const dbCheckReport report = checkLibrary(c.db, c.waitMilliseconds(), sayWaiting);
    for (const std::string& note : report.notes) std::fprintf(stderr, "audiolib: note: %s\n", note.c_str());
    if (c.json) {
        ojson j;
        j["sound"] = report.sound();
        // Set explicitly so that a report without problems gives an empty array; an untouched
        // ojson value would print as null.
        j["problems"] = ojson::array();
        for (const dbCheckProblem& p : report.problems) j["problems"].push_back({{"where", p.where}, {"what", p.what}});
        j["notes"] = report.notes;
        out(dumpJson(j) + "\n");
    } else {
        std::string text;
        for (const dbCheckProblem& p : report.problems) text += dbDescribeProblem(p) + "\n";
        if (report.sound()) {
            text += "sound\n";
        } else {
            text += "not sound: " + std::to_string(report.problems.size()) +
                    (report.problems.size() == 1 ? " problem\n" : " problems\n");
        }
        // Output must come before the throw below, or a failed check would end without showing its
        // problems.
        out(text);
    }
    // The verdict is printed; the status says it too.
    if (!report.sound()) throw AppError(AppErrorCode::failed, "");
}

}  // namespace

void addStatsCommands(CLI::App& app, Command& c) {
    CLI::App* st = app.add_subcommand("stats", "counts, file size and total duration of the library");
    st->callback([&c] { c.run = [&c] { statsCommand(c); }; });
    CLI::App* chk = app.add_subcommand("check", "check the whole library file for damage, changing nothing");
    chk->callback([&c] { c.run = [&c] { checkCommand(c); }; });
}
