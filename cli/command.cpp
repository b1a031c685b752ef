/*
 * Shared plumbing for the command line: it opens library sessions, prints tracks as a table or a
 * JSON array, and guards deletions. Tracks go one by one through TrackPrinter's add methods and
 * must be closed by finish, which ends the array or renders the collected table. A delete runs in
 * two stages: confirmDelete builds the check that decides whether to proceed, and printRemoval
 * reports the outcome from the same options. Results go to standard output, while notices and
 * questions go to standard error, so piped output stays parseable.
 */
#include "cli/command.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/jsontext.h"

namespace {

// The listing's columns viewed in the JSON form of a track.
TrackListingView listingOf(const ojson& t) {
    // Gives a view into the string held by t, so the listing is usable only while t lives. A value
    // that is not a string, such as null, becomes an empty view.
    const auto text = [&](const char* key) {
        const ojson& v = t[key];
        return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
    };
    TrackListingView v;
    v.id = t["Id"].get<int32_t>();
    v.artist = text("Artist");
    v.album = text("Album");
    v.title = text("Title");
    v.year = t["Year"].get<int32_t>();
    v.duration = t["Duration"].get<int32_t>();
    v.folder = text("FolderName");
    v.file = text("FileName");
    return v;
}

}  // namespace

void sayWaiting() { std::fputs("audiolib: waiting for another audiolib to finish ...\n", stderr); }

// Adding 0.5 before the cast rounds to the nearest millisecond: 0.0006 s gives 1.1 and so 1, where
// the bare cast would give 0.
int Command::waitMilliseconds() const { return int(waitSeconds * 1000 + 0.5); }

Session Command::session(LibraryAccess access) const {
    return Session(db, access, waitMilliseconds(), sayWaiting,
                   [](const std::string& notice) { std::fprintf(stderr, "audiolib: %s\n", notice.c_str()); });
}

CLI::Validator trackIdCheck() { return CLI::Range(int64_t(1), int64_t(INT32_MAX)); }

std::string joinCondition(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Narrows without checking, so the ids must already fit in 32 bits, as trackIdCheck's range
// ensures for arguments it validates.
std::vector<int32_t> toIds(const std::vector<int64_t>& ids) { return std::vector<int32_t>(ids.begin(), ids.end()); }

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string dumpJson(const ojson& j, int indent) { return jsonText(j, indent); }

void appendInt(std::string& text, int64_t value) {
    // The longest int64_t, the minimum value, takes 20 characters with its sign, so to_chars
    // cannot run out of room and ec needs no test.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, end);
}

std::string alignedRows(const std::vector<std::vector<std::string>>& rows) {
    AlignedTable table;
    for (const auto& row : rows) {
        for (const std::string& cell : row) table.cell(cell);
        table.endRow();
    }
    return table.text();
}

void TrackPrinter::add(const ojson& t) {
    if (json_) {
        // The opening bracket or comma is written before a track, never after it, so no trailing
        // comma can arise; finish supplies the closing bracket.
        out((count_ == 0 ? "[\n" : ",\n") + dumpJson(t));
        count_++;
    } else {
        addRow(listingOf(t));
    }
}

void TrackPrinter::add(TrackReader& reader) {
    TrackListingView v;
    if (!json_ && reader.currentListing(v)) {
        addRow(v);
        return;
    }
    // Without a direct listing, the row is built from the track's full JSON form. addRow does the
    // counting on both table paths, so count_ must not be raised here.
    if (!json_) {
        add(reader.current());
        return;
    }
    std::string text = count_ == 0 ? "[\n" : ",\n";
    reader.appendCurrentJson(text);
    out(text);
    count_++;
}

void TrackPrinter::addRow(const TrackListingView& v) {
    table_.cell(v.id);
    table_.cell(v.artist);
    table_.cell(v.album);
    table_.cell(v.title);
    // A year of 0 is shown as an empty cell.
    if (v.year != 0) {
        table_.cell(v.year);
    } else {
        table_.cell("");
    }
    scratch_.clear();
    appendDuration(scratch_, v.duration);
    table_.cell(scratch_);
    // FolderName/FileName, as trackPath gives it.
    scratch_.clear();
    if (!v.folder.empty()) {
        scratch_ += v.folder;
        scratch_ += '/';
    }
    scratch_ += v.file;
    table_.cell(scratch_);
    table_.endRow();
    count_++;
}

void TrackPrinter::finish() {
    if (json_) {
        // With no tracks the opening bracket was never written, so the whole empty array is
        // printed here.
        out(count_ == 0 ? "[]\n" : "\n]\n");
    } else {
        table_.render(out);
    }
}

std::string nameRecordText(NameTable table, const std::string& name) {
    return nameTableSingular(table) + " '" + name + "'";
}

void addDeleteOptions(CLI::App& sub, DeleteOptions& options, bool canAsk) {
    sub.add_flag("-n,--dry-run", options.dryRun, "say what would be deleted, and delete nothing");
    // Recorded for confirmDelete, which goes ahead without a question when the command offers no
    // --yes.
    options.asks = canAsk;
    if (canAsk) sub.add_flag("-y,--yes", options.yes, "delete without asking, however many tracks it takes");
}

namespace {

std::string tracksText(int32_t n) { return std::to_string(n) + (n == 1 ? " track" : " tracks"); }

// Asks on the standard error stream and reads the answer from the terminal.
bool askYes(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input counts as a no, as does anything but the four spellings below, including a bare
    // Enter.
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

ProceedCheck confirmDelete(const DeleteOptions& options, const std::string& what) {
    // Captures copies, since the check runs after this function has returned. The dry run is
    // tested first and so wins over --yes.
    return [options, what](const Removal& r) {
        if (options.dryRun) return false;
        if (!options.asks || options.yes || r.tracks <= 1) return true;
        if (::isatty(STDIN_FILENO) != 1) {
            throwUsage("removing " + what + " takes " + tracksText(r.tracks) +
                       ": give --yes to remove them (--dry-run says what a delete takes)");
        }
        return askYes("remove " + what + " and its " + tracksText(r.tracks) + "?");
    };
}

void printRemoval(const Command& c, const std::string& what, const Removal& r, const DeleteOptions& options) {
    // A dry run is exempt because its check always declines the removal.
    if (!r.done && !options.dryRun) throwFailed("nothing was removed");
    if (c.json) {
        ojson j{{"removed", r.records}, {"tracks", r.tracks}};
        if (options.dryRun) j["dryRun"] = true;
        out(dumpJson(j) + "\n");
        return;
    }
    std::string text = options.dryRun ? "would remove " : "removed ";
    if (what.empty()) {
        text += tracksText(r.tracks);
    } else {
        text += what;
        // A playlist is reported without a track count; anything else reads like "removed X and 3
        // tracks".
        if (what.rfind("playlist ", 0) != 0) text += " and " + tracksText(r.tracks);
    }
    out(text + "\n");
}
