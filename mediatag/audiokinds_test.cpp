/*
 * Checks the kind table's numbering and the extension lists derived from it, then the parsing of
 * format lists. The first test walks the table itself, so it covers added kinds without being
 * edited. The second runs a table of lists, each with the extensions or the unknown item it must
 * give.
 */
#include "mediatag/audiokinds.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

TEST(AudioKinds, NumbersAreDenseUniqueAndTheClassicFiveKeepTheirs) {
    std::set<std::string_view> names;
    int16_t expected = 1;
    for (const AudioKindInfo& kind : audioKinds()) {
        EXPECT_EQ(kind.type, expected++);
        EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
        EXPECT_FALSE(kind.extensions.empty()) << kind.name;
        // Compares addresses: the lookup must return the table's own entry, not an equal copy.
        EXPECT_EQ(audioKindOf(kind.type), &kind);
    }
    EXPECT_EQ(audioKindOf(0), nullptr);
    // After the loop expected is one past the last number, so no kind may have it.
    EXPECT_EQ(audioKindOf(expected), nullptr);
    EXPECT_EQ(classicExtensions(), (List{".wav", ".mp3", ".mp2", ".ogg", ".wma"}));
    const List& all = allExtensions();
    ASSERT_GT(all.size(), 5u);
    EXPECT_EQ(List(all.begin(), all.begin() + 5), classicExtensions());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST(AudioKinds, FormatListsNameKindsOrExtensions) {
    struct Case {
        const char* list;
        std::optional<List> extensions;
        const char* unknown;
    } cases[] = {
        {"wav,mp3,mp2,ogg,wma", List{".wav", ".mp3", ".mp2", ".ogg", ".wma"}, ""},
        {"flac,MP3", List{".flac", ".mp3"}, ""},
        {".m4a,aac", List{".m4a", ".m4b"}, ""},  // repeats dropped, first place kept
        {"aiff", List{".aif", ".aiff"}, ""},       // a kind's name stands for all its extensions
        {"aif", List{".aif"}, ""},
        {"opus", List{".opus"}, ""},
        {"wav,txt", std::nullopt, "txt"},
        {"wav,,mp3", std::nullopt, ""},
        {"", std::nullopt, ""},
        {".", std::nullopt, "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // A starting value no case expects shows whether a refusal really wrote the item, even an
        // empty one.
        std::string unknown = "unset";
        EXPECT_EQ(extensionsOfList(c.list, &unknown), c.extensions);
        if (!c.extensions) {
            EXPECT_EQ(unknown, c.unknown);
        }
    }
}

}  // namespace
