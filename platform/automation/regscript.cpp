/*
 * Turns registration script text into edits of a registry tree, in two stages. Each line is split
 * into tokens, its substitutions are filled in and it becomes a statement; only when the whole
 * script has parsed are the statements run against the tree, in script order. That split is what
 * leaves the tree untouched on a bad script. The same statements serve both directions, with the
 * registering flag choosing between making and removing entries.
 */
#include "platform/automation/regscript.h"

#include <vector>

namespace automation {

namespace {

enum class Op { key, replace, keep, value };

struct Statement {
    Op op;
    std::string path;
    std::string name;
    std::string text;
    // Tells a statement with an empty text, which sets an empty default value, from one with no
    // text, which leaves the default value alone.
    bool hasText = false;
};

// Carriage return counts as blank, so scripts with CRLF line ends parse the same.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into tokens; "=" is a token of its own. Quoted tokens are
// marked so that a quoted "=" is text.
bool tokenize(std::string_view line, std::vector<std::pair<std::string, bool>>& tokens)
{
    std::size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '=') {
            tokens.push_back({"=", false});
            ++i;
            continue;
        }
        std::string t;
        // A quote starts a new token even right after a bare word, so a"b" gives two tokens. An
        // empty pair of quotes gives an empty token, which is how an empty text is written.
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return false;
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    if (++i >= line.size()) return false;
                    // Only a quote or a backslash may follow a backslash. A path such as
                    // "Classes\X" in quotes therefore needs its backslash doubled, while a bare
                    // word takes it as it is.
                    if (line[i] != '"' && line[i] != '\\') return false;
                }
                t += line[i];
            }
            ++i;
            tokens.push_back({t, true});
            continue;
        }
        while (i < line.size() && !isBlank(line[i]) && line[i] != '=' && line[i] != '"') t += line[i++];
        // Bare words carry the same true flag as quoted ones; only an unquoted equals sign has
        // false. The word and equals checks in parseScript rely on this.
        tokens.push_back({t, true});
    }
    return true;
}

// Copies the text and replaces each %NAME%. Inserted text is not scanned again, so a percent sign
// in a substitution is kept as it is. On failure the unknown part is handed back for the message
// and the output may be half filled.
bool substitute(const std::string& in, const Substitutions& subs, std::string& out, std::string& unknown)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        std::size_t j = in.find('%', i + 1);
        if (j == std::string::npos) {
            unknown = in.substr(i);
            return false;
        }
        // Two percent signs side by side: in 100%% the first is at index 3 and the second at 4, so
        // one sign is added and the scan goes on after index 4.
        if (j == i + 1) {
            out += '%';
        } else {
            auto it = subs.find(in.substr(i + 1, j - i - 1));
            if (it == subs.end()) {
                unknown = in.substr(i, j - i + 1);
                return false;
            }
            out += it->second;
        }
        i = j;
    }
    return true;
}

bool parseScript(std::string_view script, const Substitutions& subs, std::vector<Statement>& out, std::string* why)
{
    std::size_t pos = 0, lineNo = 0;
    // The bound includes the end of the script so that a last line without a newline is still
    // read. After a final newline this gives one more, empty line, which is skipped.
    while (pos <= script.size()) {
        std::size_t nl = script.find('\n', pos);
        if (nl == std::string_view::npos) nl = script.size();
        std::string_view line = script.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before blank and comment lines are skipped, so messages match the line numbers
        // of the script.
        ++lineNo;
        std::size_t first = 0;
        while (first < line.size() && isBlank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;

        auto fail = [&](const std::string& what) {
            if (why) *why = "registration script line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        std::vector<std::pair<std::string, bool>> t;
        if (!tokenize(line, t)) return fail("unterminated or bad quoted text");
        Statement s;
        // The first token exists because the line holds at least one character that is not blank.
        // The reference stays good because the tokens are not changed after this.
        const std::string& verb = t[0].first;
        std::size_t need;
        if (verb == "key") s.op = Op::key;
        else if (verb == "replace") s.op = Op::replace;
        else if (verb == "keep") s.op = Op::keep;
        else if (verb == "value") s.op = Op::value;
        else return fail("unknown statement '" + verb + "'");
        auto word = [&](std::size_t k) { return k < t.size() && t[k].second; };
        auto equals = [&](std::size_t k) { return k < t.size() && !t[k].second; };
        if (!word(1)) return fail("a key path is missing");
        std::string unknown;
        if (!substitute(t[1].first, subs, s.path, unknown)) return fail("unknown substitution " + unknown);
        // Checked after substitution, since a substitution may be empty. An empty path would mean
        // the root of the tree, which unregistering would then try to delete.
        if (s.path.empty()) return fail("empty key path");
        if (s.op == Op::value) {
            if (!word(2) || !equals(3) || !word(4)) return fail("expected: value PATH NAME = TEXT");
            if (!substitute(t[2].first, subs, s.name, unknown) || !substitute(t[4].first, subs, s.text, unknown))
                return fail("unknown substitution " + unknown);
            s.hasText = true;
            need = 5;
        } else if (t.size() > 2) {
            if (!equals(2) || !word(3)) return fail("expected: " + verb + " PATH [= TEXT]");
            if (!substitute(t[3].first, subs, s.text, unknown)) return fail("unknown substitution " + unknown);
            s.hasText = true;
            need = 4;
        } else {
            need = 2;
        }
        // The checks above look only at the tokens they expect, so extra ones are caught here.
        if (t.size() != need) return fail("unexpected text after the statement");
        out.push_back(std::move(s));
    }
    return true;
}

}  // namespace

HRESULT applyRegistrationScript(std::string_view script, const Substitutions& subs, bool registering,
                                RegistryTree& tree, std::string* why)
{
    std::vector<Statement> statements;
    if (!parseScript(script, subs, statements, why)) return E_INVALIDARG;
    if (registering) {
        for (const Statement& s : statements) {
            switch (s.op) {
            // The old key goes first and the statement then continues as a plain key, so nothing
            // below it survives.
            case Op::replace: tree.deleteTree(s.path); [[fallthrough]];
            case Op::key:
            case Op::keep:
                tree.createKey(s.path);
                if (s.hasText) tree.setValue(s.path, "", s.text);
                break;
            case Op::value: tree.setValue(s.path, s.name, s.text); break;
            }
        }
    } else {
        // Runs in the same order as registering. A later statement may name something already
        // removed with its parent; the results of the deletions are ignored, so this and a
        // repeated unregistering succeed.
        for (const Statement& s : statements) {
            switch (s.op) {
            case Op::replace:
            case Op::key: tree.deleteTree(s.path); break;
            case Op::keep: break;
            case Op::value: tree.deleteValue(s.path, s.name); break;
            }
        }
    }
    return S_OK;
}

}  // namespace automation
