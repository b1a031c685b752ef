// The read-ahead hands every file's snapshot over in the list's order, for
// windows smaller and larger than the workers, and stops cleanly half way.
#include "app/readahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace {

TEST(ReadAhead, EverySnapshotInTheListsOrder) {
    // Files that do not exist: each is read (and refused) quickly, so the
    // workers run far ahead and wait for room most of the time.
    std::vector<std::string> names;
    for (int i = 0; i < 400; i++) names.push_back("/nonexistent-read-ahead/" + std::to_string(i) + ".mp3");
    struct Case {
        int jobs;
        size_t window;
        size_t taken;  // then the read-ahead is dropped
    };
    const Case cases[] = {{1, 1, 400}, {3, 2, 400}, {8, 5, 400}, {8, 256, 400}, {4, 16, 37}, {8, 8, 0}};
    for (const Case& c : cases) {
        ReadAhead ahead(names, c.jobs, c.window);
        for (size_t i = 0; i < c.taken; i++) {
            MediaSnapshot& s = ahead.take(i);
            ASSERT_EQ(utf16ToUtf8(s.fileName()), names[i]) << c.jobs << " jobs, window " << c.window;
            EXPECT_FALSE(s.IsSupportedFile(s.fileName()));
            EXPECT_EQ(s.GetRefusal(), IMediaTagReader::refusalUnreadable);
        }
    }
}

}  // namespace
