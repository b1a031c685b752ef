// The examples of the query language guide, run as the guide writes them: each
// table row "| `audiolib COMMAND ...` | what it selects |" of docs/query.md is
// run against the guide's example library (docs/query-examples.jsonl), and
// what it lists must be the row's right-hand side, so the guide cannot drift
// from the program.
#include "cli/test_support.h"

using namespace cli_test;

namespace {

struct Example {
    int line;
    std::string command;   // as written, after "audiolib "
    std::string expected;  // the right-hand cell
};

std::vector<Example> guideExamples(const std::string& path) {
    std::ifstream in(path);
    std::vector<Example> examples;
    const std::string head = "| `audiolib ";
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        number++;
        if (line.rfind(head, 0) != 0) continue;
        const size_t end = line.find("` | ", head.size());
        if (end == std::string::npos || line.size() < end + 6 || line.substr(line.size() - 2) != " |") {
            ADD_FAILURE() << "guide line " << number << " is no example row: " << line;
            continue;
        }
        examples.push_back({number, line.substr(head.size(), end - head.size()),
                            line.substr(end + 4, line.size() - 2 - (end + 4))});
    }
    return examples;
}

// Words of a command line as a POSIX shell splits them (quotes, no expansion).
std::vector<std::string> shellWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            word += text.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\' && i + 1 < text.size() && std::string("\"\\$`").find(text[i + 1]) != std::string::npos) {
                    i++;
                }
                word += text[i];
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// What a listing shows in the guide: names, or titles (the file name for a
// track without one), joined by ", "; "(none)" for nothing.
std::string listed(const json& records) {
    std::string text;
    for (const json& r : records) {
        std::string shown = r.contains("Name") ? r["Name"].get<std::string>() : r["Title"].get<std::string>();
        if (shown.empty() && r.contains("FileName")) shown = r["FileName"].get<std::string>();
        text += (text.empty() ? "" : ", ") + shown;
    }
    return text.empty() ? "(none)" : text;
}

TEST_F(Cli, EveryExampleOfTheQueryGuideSelectsWhatTheGuideSays) {
    ok({"load", AL_DOCS_DIR "/query-examples.jsonl"});
    const std::vector<Example> examples = guideExamples(AL_DOCS_DIR "/query.md");
    EXPECT_GE(examples.size(), 60u) << "the guide's example rows were not found";
    for (const Example& e : examples) {
        SCOPED_TRACE("docs/query.md line " + std::to_string(e.line) + ": audiolib " + e.command);
        std::vector<std::string> args{"--json"};
        for (const std::string& w : shellWords(e.command)) args.push_back(w);
        const Result r = run(args);
        const std::string errorHead = "error: ";
        if (e.expected.rfind(errorHead, 0) == 0) {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_NE(r.err.find(e.expected.substr(errorHead.size())), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listed(json::parse(r.out)), e.expected);
    }
}

}  // namespace
