#include "platform/dirlist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

std::vector<std::string> namesOf(const std::vector<osDirEntry>& entries) {
    std::vector<std::string> names;
    for (const osDirEntry& e : entries) names.push_back(e.name + (e.isDirectory ? "/" : ""));
    return names;
}

// Created in an order unlike byte order, so a listing in creation or hash
// order shows. "\xc3\xa9" (e acute) sorts after every ASCII name.
class DirList : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"b.MP3", "\xc3\xa9.mp3", "a.mp3", "Z.mp3", "c.wav", "x.mp3x", "noext", ".mp3"}) {
            std::ofstream(dir.file(f)).put('x');
        }
        ASSERT_EQ(mkdir(dir.file("dir.mp3").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("sub", dir.file("link.mp3").c_str()), 0);
        ASSERT_EQ(symlink(".", dir.file("loop").c_str()), 0);
    }
    testing_support::TempDir dir;
};

TEST_F(DirList, EntriesInByteOrderWithRealDirectoriesOnly) {
    EXPECT_EQ(namesOf(osListDirectory(dir.path(), "*.*")),
              (std::vector<std::string>{".mp3", "Z.mp3", "a.mp3", "b.MP3", "c.wav", "dir.mp3/", "link.mp3",
                                        "loop", "noext", "sub/", "x.mp3x", "\xc3\xa9.mp3"}));
    EXPECT_EQ(osListDirectory(dir.path(), "*").size(), 12u);
    // Directories and links are listed when their names match, as any entry is.
    EXPECT_EQ(namesOf(osListDirectory(dir.path(), "*.mp3")),
              (std::vector<std::string>{".mp3", "Z.mp3", "a.mp3", "b.MP3", "dir.mp3/", "link.mp3",
                                        "\xc3\xa9.mp3"}));
    EXPECT_EQ(namesOf(osListDirectory(dir.path(), "*.WAV")), std::vector<std::string>{"c.wav"});
    EXPECT_EQ(namesOf(osListDirectory(dir.path(), "*.flac")), std::vector<std::string>{});
    // A folder name with a trailing separator lists the same folder.
    EXPECT_EQ(osListDirectory(dir.path() + "/", "*.mp3").size(), 7u);
}

TEST_F(DirList, WhatCannotBeListedIsEmpty) {
    for (const std::string& folder : {dir.file("missing"), dir.file("c.wav"), std::string()}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(osListDirectory(folder, "*.*").empty());
    }
}

TEST(DirListPattern, Matches) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"song.mp3", "*.mp3", true},
        {"SONG.Mp3", "*.mP3", true},
        {"mp3", "*.mp3", false},
        {"song.mp3.txt", "*.mp3", false},
        {"song_mp3", "*.mp3", false},
        {"\xc3\x89.MP3", "*.mp3", true},  // only ASCII letters are folded, the rest is compared as bytes
        {"noext", "*.*", true},
        {"", "*", true},
        {"Song.Mp3", "song.mp3", true},
        {"song.mp3", "song", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osNameMatches(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
    }
}

}  // namespace
