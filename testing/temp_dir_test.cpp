/*
 * Checks that a TempDir exists while in scope and that leaving the scope removes it, nested file
 * included.
 */
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

TEST(TempDir, IsCreatedAndRemovedWithItsContents) {
    std::string path;
    {
        testing_support::TempDir dir;
        // Copied out because dir is gone at the last check.
        path = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        std::filesystem::create_directory(dir.file("sub"));
        std::ofstream(dir.file("sub/x")) << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
