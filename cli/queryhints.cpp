/*
 * Turns a failed condition and the engine's message into advice. queryHint() picks its branch by
 * how the message starts, then looks for slips in the names that identifiers() finds, and at the
 * position through identifierAt() and nearestField(). What gives no specific advice falls through
 * to the keyword check and then to a general pointer to the help. queryCaret() and
 * trackFieldsHelp() stand apart from this and only lay out text.
 */
#include "cli/queryhints.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "app/trackfields.h"
#include "cli/displaywidth.h"

namespace {

// The cast matters: isalnum is undefined for negative values, which the bytes of UTF-8 text can be
// where char is signed.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

struct Identifier {
    std::string name;
    bool afterDot;  // a field of a referenced record, as Name in Album.Name
};

// The names the condition uses outside its string literals.
std::vector<Identifier> identifiers(const std::string& condition) {
    std::vector<Identifier> names;
    bool inString = false;
    for (size_t i = 0; i < condition.size(); i++) {
        const char c = condition[i];
        // A doubled quote within a literal flips this twice, so the scan is still inside the
        // literal afterwards.
        if (c == '\'') inString = !inString;
        if (inString || !isNameChar(c) || std::isdigit(static_cast<unsigned char>(c))) continue;
        size_t end = i;
        while (end < condition.size() && isNameChar(condition[end])) end++;
        // Spaces are stepped over so that Album . Name counts as after a dot just as Album.Name
        // does.
        size_t before = i;
        while (before > 0 && condition[before - 1] == ' ') before--;
        names.push_back({condition.substr(i, end - i), before > 0 && condition[before - 1] == '.'});
        // The loop's own increment then continues at end, the first character after the name.
        i = end - 1;
    }
    return names;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool startsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Edits (insert, delete, replace, swap two neighbours) from a to b, without
// regard to ASCII case.
size_t editDistance(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    // d[i][j] is the distance between the first i characters of a and the first j of b, so the
    // first row and column are plain inserts and deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit instead of two: for Yaer and Year, d[3][3]
            // becomes d[1][1] + 1 = 1, and the equal r keeps the total at 1.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The field name nearest to name, when it is near enough to be a slip: one
// edit for a short name, two from six letters on. Empty when none is.
std::string nearestField(const std::string& name, const std::vector<std::string>& fields) {
    const size_t limit = name.size() >= 6 ? 2 : 1;
    std::string best;
    // Starting one above the limit rejects anything farther away: Yr is two edits from Year, its
    // limit is 1, and the result stays empty. The strict comparison below lets the earlier field
    // win a tie.
    size_t bestDistance = limit + 1;
    for (const std::string& f : fields) {
        const size_t d = editDistance(name, f);
        if (d < bestDistance) {
            best = f;
            bestDistance = d;
        }
    }
    return best;
}

// The name the condition has at byte offset position (the engine's position
// of a field it did not find), or none.
std::optional<Identifier> identifierAt(const std::string& condition, int position) {
    // The sign is tested before the cast, as a negative position would become a huge size_t. A
    // position inside a name is enough, since the name is widened both ways from it: in Album.Nmae
    // = 'x', position 6 gives Nmae, after a dot.
    if (position < 0 || size_t(position) >= condition.size() || !isNameChar(condition[position])) return std::nullopt;
    size_t start = size_t(position), end = size_t(position);
    while (start > 0 && isNameChar(condition[start - 1])) start--;
    while (end < condition.size() && isNameChar(condition[end])) end++;
    size_t before = start;
    while (before > 0 && condition[before - 1] == ' ') before--;
    return Identifier{condition.substr(start, end - start), before > 0 && condition[before - 1] == '.'};
}

}  // namespace

std::string queryHint(const QueryProblem& problem) {
    const std::string& message = problem.engineMessage;
    const std::vector<Identifier> names = identifiers(problem.condition);
    if (startsWith(message, "Field not found")) {
        // These two are added by hand to the keys from trackFields(), so that slips in them are
        // found too.
        std::vector<std::string> fields{"Name", "PlayList"};
        for (const TrackField& f : trackFields()) fields.push_back(f.key);
        for (const Identifier& n : names) {
            if (n.name == "Id" && !n.afterDot) {
                return "a record's Id is written current in a condition: current = 1063, current in (1063, 1064)";
            }
            for (const std::string& field : fields) {
                // Wrong case is looked for before the nearest name, because editDistance() ignores
                // case and would call year and Year equal. All names of the condition are tried
                // here, not just the one at the position.
                if (n.name != field && sameIgnoringCase(n.name, field)) {
                    return "field names are written as audiolib help query lists them: " + field + ", not " + n.name;
                }
            }
        }
        // A referenced record (Album.Name, PlayList[i].Name) has one field.
        if (const std::optional<Identifier> n = identifierAt(problem.condition, problem.position)) {
            // After a dot only Name is a candidate, so Album.Year is not answered with the track
            // field Year.
            const std::string near = n->afterDot ? nearestField(n->name, {"Name"}) : nearestField(n->name, fields);
            if (!near.empty()) return "there is no field " + n->name + ": did you mean " + near + "?";
        }
    }
    if (startsWith(message, "Null object reference")) {
        return "a track without an artist, album or genre has no name to read: test it first, as in "
               "Artist is not null and Artist.Name like '%Trio'";
    }
    if (startsWith(message, "Index") && message.find("out of range") != std::string::npos) {
        return "test the length of an array before its elements: length(PlayList) > 0 and PlayList[0].Name = 'x', "
               "or use exists i: (PlayList[i].Name = 'x')";
    }
    for (const Identifier& n : names) {
        for (const char* keyword : {"AND", "OR", "NOT", "ORDER", "BY", "LIMIT", "LIKE", "IN", "BETWEEN", "IS", "NULL",
                                    "EXISTS", "DESC", "ASC"}) {
            // The comparison is exact, so a keyword already in lower case draws no advice.
            if (n.name == keyword) {
                return "keywords are written in lower case: and, or, not, like, in, between, is null, order by, "
                       "limit";
            }
        }
    }
    return "audiolib help query describes the query language and its fields";
}

std::string queryCaret(const QueryProblem& problem) {
    if (problem.position < 0) return {};
    // A position past the end, as for an unterminated literal, puts the caret just after the last
    // character.
    const size_t at = std::min(size_t(problem.position), problem.condition.size());
    std::string condition = problem.condition;
    // One line: a line break in the condition would put the caret under the wrong text.
    for (char& c : condition) {
        // One byte replaces one byte, so the offset in at still fits the changed text.
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // The padding counts columns, not bytes: in Title = '東京' and Yaer = 1, the name starts at byte
    // 21 but at column 19.
    return "  " + condition + "\n  " + std::string(displayWidth(condition.substr(0, at)), ' ') + "^\n";
}

std::string trackFieldsHelp() {
    std::string text = "Fields of a condition on tracks (audiolib help query describes them all):\n";
    size_t lineWidth = 0;
    auto add = [&](const std::string& word) {
        // The 1 is the separating space: on a line of 90 columns a word of 9 fits exactly, and one
        // of 10 wraps. A word is never wrapped from an empty line, so a very long one leaves no
        // blank line before it.
        if (lineWidth > 0 && lineWidth + word.size() + 1 > 100) {
            text += '\n';
            lineWidth = 0;
        }
        text.append(lineWidth == 0 ? 2 : 1, ' ');
        text += word;
        lineWidth += word.size() + (lineWidth == 0 ? 2 : 1);
    };
    for (const TrackField& f : trackFields()) {
        // A field of this kind refers to a record, so it is listed with the .Name that a condition
        // has to read.
        add(f.kind == FieldKind::name ? std::string(f.key) + ".Name" : std::string(f.key));
    }
    add("PlayList[i].Name");
    text += "\nA track's Id is current in a condition (current = 1063). Texts compare exactly, case and accents "
            "included;\naudiolib find WORDS and tracks --search WORDS match words without regard to either.";
    return text;
}
