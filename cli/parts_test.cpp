// The program's small pure parts, in process: values from the command line,
// texts it shows, and the choice of the library file.
#include <cstdio>

#include <gtest/gtest.h>

#include "app/libraryfile.h"
#include "cli/progress.h"
#include "app/trackfields.h"

namespace {

// An empty optional means refused. Both ends of the 32-bit range are accepted and one step beyond
// each is not; blanks, a second sign, a fraction, a hex prefix and a non-ASCII digit are refused
// too.
TEST(CliParts, IntegerValuesAreWholeBase10Numbers) {
    const struct {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"12", 12},           {"-5", -5},          {"+7", 7},           {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN}, {"2147483648", {}}, {"-2147483649", {}}, {"", {}},
        {"+", {}},            {"++1", {}},         {"+-1", {}},         {"1.0", {}},
        {" 1", {}},           {"1 ", {}},          {"0x10", {}},        {"١", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << '"' << c.text << '"';
}

TEST(CliParts, TextsShown) {
    // Durations are in milliseconds and cut to whole seconds, so 999 is still "0:00". Minutes run
    // on past 59, and a negative value shows as zero.
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(999), "0:00");
    EXPECT_EQ(formatDuration(61000), "1:01");
    EXPECT_EQ(formatDuration(3600000), "60:00");
    EXPECT_EQ(formatDuration(-5), "0:00");
    // A quote inside the text is doubled.
    EXPECT_EQ(queryString("O'Brien's"), "'O''Brien''s'");
    EXPECT_EQ(queryString(""), "''");
    // 10 files in 2.0 seconds make 5.0 files/s, and the 30 that remain take 30 / 5 = 6 seconds.
    // With no file done there is no rate to divide by, so the time left is omitted.
    EXPECT_EQ(ImportProgress::line(10, 40, 2.0), "importing: 10 of 40 files, 5.0 files/s, 0:06 left");
    EXPECT_EQ(ImportProgress::line(0, 40, 0.0), "importing: 0 of 40 files, 0.0 files/s");
}

// A message takes a line of its own: the progress line is erased, the message
// written, and the progress line drawn again below it.
TEST(CliParts, MessagesDoNotBreakTheProgressLine) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // The inner block ends p's life before the file is read, because the last erase is written
        // when p is destroyed.
        ImportProgress p(3, true, f);
        p.tick();
        p.say("audiolib: left out, not audio: /m/x.mp3");
    }
    std::rewind(f);
    std::string written;
    for (int c; (c = std::fgetc(f)) != EOF;) written.push_back(static_cast<char>(c));
    std::fclose(f);
    const std::string erase = "\r\033[K";
    const size_t said = written.find(erase + "audiolib: left out, not audio: /m/x.mp3\n" + erase + "importing: 1 of 3");
    EXPECT_NE(said, std::string::npos) << written;
    // rfind with position 0 tests whether the text starts with the pattern.
    EXPECT_EQ(written.rfind(erase + "importing: 1 of 3", 0), 0u) << written;
    EXPECT_EQ(written.substr(written.size() - erase.size()), erase);  // erased at the end
}

// The whole name has to match: "Yea" finds nothing. Id and PlayList are not found either.
TEST(CliParts, FieldsAreFoundWithoutRegardToCase) {
    ASSERT_NE(findTrackField("year"), nullptr);
    EXPECT_STREQ(findTrackField("year")->key, "Year");
    EXPECT_EQ(findTrackField("GENRE")->kind, FieldKind::name);
    EXPECT_EQ(findTrackField("Id"), nullptr);
    EXPECT_EQ(findTrackField("PlayList"), nullptr);
    EXPECT_EQ(findTrackField("Yea"), nullptr);
}

// The cases fix the order: the explicit path, AUDIOLIB_DB, XDG_DATA_HOME, then HOME. A variable
// that is set but empty counts as unset, and with none left there is no path.
TEST(CliParts, LibraryFileChoice) {
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(libraryFilePath("x.db", Env{{"AUDIOLIB_DB", "/a.db"}}), "x.db");
    EXPECT_EQ(libraryFilePath("", Env{{"AUDIOLIB_DB", "/a.db"}, {"HOME", "/h"}}), "/a.db");
    EXPECT_EQ(libraryFilePath("", Env{{"AUDIOLIB_DB", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}),
              "/x/audiolib/library.db");
    EXPECT_EQ(libraryFilePath("", Env{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}), "/h/.local/share/audiolib/library.db");
    EXPECT_EQ(libraryFilePath("", Env{}), std::nullopt);
}

}  // namespace
