#include "cli/command.h"

#include <cstdio>

#include "cli/displaywidth.h"

namespace {

std::vector<std::string> plainTrackRow(const ojson& t) {
    const int32_t year = t["Year"].get<int32_t>();
    return {std::to_string(t["Id"].get<int32_t>()),
            nameOrEmpty(t["Artist"]),
            nameOrEmpty(t["Album"]),
            t["Title"].get<std::string>(),
            year != 0 ? std::to_string(year) : std::string(),
            formatDuration(t["Duration"].get<int32_t>()),
            trackPath(t)};
}

}  // namespace

void sayWaiting() { std::fputs("audiolib: waiting for another audiolib to finish ...\n", stderr); }

int Command::waitMilliseconds() const { return int(waitSeconds * 1000 + 0.5); }

Session Command::session(LibraryAccess access) const { return Session(db, access, waitMilliseconds(), sayWaiting); }

CLI::Validator trackIdCheck() { return CLI::Range(int64_t(1), int64_t(INT32_MAX)); }

std::string joinCondition(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

std::vector<int32_t> toIds(const std::vector<int64_t>& ids) { return std::vector<int32_t>(ids.begin(), ids.end()); }

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string dumpJson(const ojson& j, int indent) { return j.dump(indent, ' ', false, ojson::error_handler_t::replace); }

std::string alignedRows(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); c++) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); c++) {
            if (c + 1 < row.size()) {
                line += padToWidth(row[c], widths[c]) + "  ";
            } else {
                line += row[c];
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

void TrackPrinter::add(const ojson& t) {
    if (json_) {
        out((count_ == 0 ? "[\n" : ",\n") + dumpJson(t));
    } else {
        rows_.push_back(plainTrackRow(t));
    }
    count_++;
}

void TrackPrinter::finish() {
    if (json_) {
        out(count_ == 0 ? "[]\n" : "\n]\n");
    } else {
        out(alignedRows(rows_));
    }
}

void printRemoval(const Command& c, NameTable table, const std::string& name, const Removal& r) {
    if (c.json) {
        out(dumpJson(ojson{{"removed", r.records}, {"tracks", r.tracks}}) + "\n");
    } else if (table != NameTable::playlists) {
        out("removed " + nameTableSingular(table) + " '" + name + "' and " + std::to_string(r.tracks) +
            (r.tracks == 1 ? " track\n" : " tracks\n"));
    } else {
        out("removed playlist '" + name + "'\n");
    }
}
