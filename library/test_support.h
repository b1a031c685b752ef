// Helpers for the library's tests: a library file of its own in a temporary
// folder, the module-wide pending values back at their initial state, and
// UTF-8 spellings of UTF-16 texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/filecheck.h"
#include "engine/records/cursor.h"
#include "library/audiolibrary.h"
#include "library/module.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

inline std::u16string u(const std::string& utf8) { return utf8ToUtf16(utf8); }
inline std::string s(const std::u16string& utf16) { return utf16ToUtf8(utf16); }

// Closes whatever a test left open (uncommitted work is dropped) and puts the
// pending values back to what the module starts with.
inline void resetLibraryModule() {
    LibraryModule& m = libraryModule();
    if (m.databaseOpen) {
        AudioLibrary2 closer;
        closer.DBRollback();
        closer.DBClose();
    }
    m.pendingTrack.record = DetailRecord{};
    for (auto& t : m.pendingTrack.texts) t.reset();
    m.pendingAlbumName.reset();
    m.pendingArtistName.reset();
    m.pendingGenreName.reset();
    m.pendingPlayListName.reset();
}

inline bool queryExecutionLinked() { return dbGetSelectFunction() != nullptr; }

// A library object with a new library file open.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        resetLibraryModule();
        AudioLibrary2::clearLastError();
        lib = std::make_unique<AudioLibrary2>(factory());
        lib->DBOpen(u(path()));
        ASSERT_EQ(libraryModule().databaseOpen, 1);
    }
    void TearDown() override {
        lib->DBRollback();
        lib->DBClose();
        lib.reset();
        resetLibraryModule();
        // Whatever a test did through the library, the file it leaves must be sound.
        if (checkFileAtEnd && std::filesystem::exists(path())) {
            const dbCheckReport report = dbCheckFile(path().c_str());
            for (const dbCheckProblem& p : report.problems) ADD_FAILURE() << dbDescribeProblem(p);
        }
    }
    // Tests that damage their file on purpose clear this.
    bool checkFileAtEnd = true;
    virtual MediaTagReaderFactory factory() { return {}; }
    std::string path() const { return dir.file("library.db"); }
    void reopen() {
        lib->DBClose();
        lib->DBOpen(u(path()));
        ASSERT_EQ(libraryModule().databaseOpen, 1);
    }

    // Every value of a text property of the current record of a name object, in selection order.
    template <class Object>
    std::vector<std::string> names(Object& o, const char* condition = "") {
        o.Query(u(condition));
        std::vector<std::string> all;
        const int32_t n = o.GetRecordCount().value_or(0);
        o.First();
        for (int32_t i = 0; i < n; i++, o.Next()) all.push_back(s(o.get_Name()));
        return all;
    }
    std::vector<std::string> titles(const char* condition = "") {
        Detail& d = *lib->get_Detail();
        d.Query(u(condition));
        std::vector<std::string> all;
        const int32_t n = d.GetRecordCount().value_or(0);
        d.First();
        for (int32_t i = 0; i < n; i++, d.Next()) all.push_back(s(d.get_Title()));
        return all;
    }
    // Inserts a track with this title and these names ("" leaves that name unset).
    void addTrack(const char* title, const char* album = "", const char* artist = "", const char* genre = "") {
        Detail& d = *lib->get_Detail();
        d.Query(u("Title='-none-'"));  // no current record: puts go to the pending track only
        d.put_Title(u(title));
        if (*album) d.put_Album(u(album));
        if (*artist) d.put_Artist(u(artist));
        if (*genre) d.put_Genre(u(genre));
        d.Insert();
    }

    testing_support::TempDir dir;
    std::unique_ptr<AudioLibrary2> lib;
};

#define REQUIRE_QUERY_EXECUTION() \
    if (!queryExecutionLinked()) GTEST_SKIP() << "query execution is not linked into this build"
