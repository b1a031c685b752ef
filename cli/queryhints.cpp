#include "cli/queryhints.h"

#include <cctype>
#include <vector>

#include "app/trackfields.h"

namespace {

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
        if (c == '\'') inString = !inString;
        if (inString || !isNameChar(c) || std::isdigit(static_cast<unsigned char>(c))) continue;
        size_t end = i;
        while (end < condition.size() && isNameChar(condition[end])) end++;
        size_t before = i;
        while (before > 0 && condition[before - 1] == ' ') before--;
        names.push_back({condition.substr(i, end - i), before > 0 && condition[before - 1] == '.'});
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

}  // namespace

std::string queryHint(const QueryProblem& problem) {
    const std::string& message = problem.engineMessage;
    const std::vector<Identifier> names = identifiers(problem.condition);
    if (startsWith(message, "Field not found")) {
        for (const Identifier& n : names) {
            if (n.name == "Id" && !n.afterDot) {
                return "a record's Id is written current in a condition: current = 1063, current in (1063, 1064)";
            }
            std::vector<std::string> fields{"Name", "PlayList"};
            for (const TrackField& f : trackFields()) fields.push_back(f.key);
            for (const std::string& field : fields) {
                if (n.name != field && sameIgnoringCase(n.name, field)) {
                    return "field names are written as audiolib help query lists them: " + field + ", not " + n.name;
                }
            }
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
            if (n.name == keyword) {
                return "keywords are written in lower case: and, or, not, like, in, between, is null, order by, "
                       "limit";
            }
        }
    }
    return "audiolib help query describes the query language and its fields";
}

std::string trackFieldsHelp() {
    std::string text = "Fields of a condition on tracks (audiolib help query describes them all):\n";
    size_t lineWidth = 0;
    auto add = [&](const std::string& word) {
        if (lineWidth > 0 && lineWidth + word.size() + 1 > 100) {
            text += '\n';
            lineWidth = 0;
        }
        text.append(lineWidth == 0 ? 2 : 1, ' ');
        text += word;
        lineWidth += word.size() + (lineWidth == 0 ? 2 : 1);
    };
    for (const TrackField& f : trackFields()) {
        add(f.kind == FieldKind::name ? std::string(f.key) + ".Name" : std::string(f.key));
    }
    add("PlayList[i].Name");
    text += "\nA track's Id is current in a condition (current = 1063). Texts compare exactly, case and accents "
            "included;\naudiolib find WORDS and tracks --search WORDS match words without regard to either.";
    return text;
}
