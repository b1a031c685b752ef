#include "app/search.h"

#include <unordered_map>

#include "app/textfold.h"

namespace {

// The texts searched; names recur on many tracks, so each is folded once.
constexpr struct {
    const char* key;
    bool name;
} searchedFields[] = {{"Title", false},    {"Artist", true},    {"Album", true},     {"Genre", true},
                      {"Composer", false}, {"Comments", false}, {"FileName", false}};

}  // namespace

std::vector<std::string> splitWords(const std::vector<std::string>& texts) {
    std::vector<std::string> words;
    for (const std::string& text : texts) {
        size_t i = 0;
        while (i < text.size()) {
            const size_t start = text.find_first_not_of(" \t\n\r\f\v", i);
            if (start == std::string::npos) break;
            const size_t end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
            words.push_back(text.substr(start, end - start));
            i = end;
        }
    }
    return words;
}

void forEachFoundTrack(Session& s, const std::vector<std::string>& words, const std::string& condition,
                       const std::function<void(const ojson&)>& f) {
    if (words.empty()) throwUsage("give at least one word to find");
    const SearchWords search(words);
    std::unordered_map<std::string, std::string> foldedNames;
    std::vector<std::string> texts;
    forEachTrack(s, condition, [&](const ojson& t) {
        texts.clear();
        for (const auto& field : searchedFields) {
            const ojson& value = t[field.key];
            if (!value.is_string()) continue;
            const std::string& text = value.get_ref<const std::string&>();
            if (field.name) {
                auto it = foldedNames.find(text);
                if (it == foldedNames.end()) it = foldedNames.emplace(text, foldForSearch(text)).first;
                texts.push_back(it->second);
            } else {
                texts.push_back(foldForSearch(text));
            }
        }
        if (search.matchesFolded(texts)) f(t);
    });
}
