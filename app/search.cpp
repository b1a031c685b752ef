/*
 * Splits typed text into words, folds them, and walks the selected tracks, passing on those whose
 * folded texts contain all the words. Texts marked as names are folded once per record and kept
 * for the length of one search; the others are folded afresh for each track.
 */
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
            // The last word has no white space after it, so the search gives npos and the text's
            // size stands in: in "ab cd" the second word starts at 3 and ends at 5.
            const size_t end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
            words.push_back(text.substr(start, end - start));
            i = end;
        }
    }
    return words;
}

void forEachFoundTrack(Session& s, const std::vector<std::string>& words, const std::string& condition,
                       const std::function<void(TrackReader&)>& f) {
    if (words.empty()) throwUsage("give at least one word to find");
    const SearchWords search(words);
    struct Searched {
        size_t field;  // in trackFields()
        bool name;
    };
    std::vector<Searched> fields;
    // The key is looked up once here; the subtraction gives the field's index in trackFields(),
    // which currentText and currentReference take.
    for (const auto& field : searchedFields) fields.push_back({size_t(findTrackField(field.key) - &trackFields()[0]), field.name});
    // (field, record) -> the folded name
    std::unordered_map<uint64_t, std::string> foldedNames;
    std::vector<std::string> texts;
    forEachTrackRead(s, condition, [&](TrackReader& reader) {
        texts.clear();
        for (const Searched& field : fields) {
            const std::optional<std::string_view> text = reader.currentText(field.field);
            if (!text) continue;  // a name the track does not have
            if (field.name) {
                // The field sits in the upper 32 bits and the record in the lower, so equal record
                // numbers of different fields stay apart: field 2, record 7 gives 0x200000007.
                const uint64_t key = uint64_t(field.field) << 32 | reader.currentReference(field.field);
                auto it = foldedNames.find(key);
                if (it == foldedNames.end()) it = foldedNames.emplace(key, foldForSearch(*text)).first;
                texts.push_back(it->second);
            } else {
                texts.push_back(foldForSearch(*text));
            }
        }
        if (search.matchesFolded(texts)) f(reader);
    });
}
