// Several programs on one library, each a real process: readers side by side,
// writers in turns, waiting and its limit, a writer killed while it writes,
// a long-running holder between other processes, and which commands may make
// a library file.
#include <signal.h>

#include "cli/test_support.h"
#include "library/heldlibrary.h"
#include "library/module.h"
#include "platform/text.h"

using namespace cli_test;

namespace {

const std::string writerBusy = "is in use: another audiolib is changing it";
const std::string readersBusy = "is in use: another audiolib is reading it";
const std::string waiting = "audiolib: waiting for another audiolib to finish ...\n";

// A process of the program that runs on while the test holds it.
struct Running {
    pid_t pid = -1;
    std::string out, err;
    Result finish() {
        Result r;
        r.status = waitFor(pid);
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }
    bool ended() {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;
    }
};

class Sharing : public Cli {
protected:
    Running start(std::vector<std::string> args, int stdinFd = -1, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), {"--db", db});
        Running p;
        const std::string tag = std::to_string(started_++);
        p.out = dir.file(".p" + tag + ".out");
        p.err = dir.file(".p" + tag + ".err");
        p.pid = spawn(args, env, stdinFd, p.out, p.err);
        return p;
    }
    // Waits (without a time limit of the test's own) until p holds the library.
    void waitUntilHolding(Running& p, const std::string& access) {
        while (!holdsLock(p.pid, access)) {
            ASSERT_FALSE(p.ended()) << "ended early: " << readFile(p.err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A load from a pipe holds the library for writing until its input ends.
    struct Writer {
        Running p;
        int input = -1;
        void send(const std::string& title) {
            const std::string line = "{\"Title\":\"" + title + "\"}\n";
            ASSERT_EQ(write(input, line.data(), line.size()), ssize_t(line.size()));
        }
        Result finish() {
            close(input);
            return p.finish();
        }
    };
    Writer startWriter(const std::map<std::string, std::string>& env = {}) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the writer must not hold its own input open
        Writer w;
        w.p = start({"load", "-"}, fds[0], env);
        close(fds[0]);
        w.input = fds[1];
        return w;
    }
    std::vector<std::string> titles() {
        std::vector<std::string> all;
        for (const json& t : okJson({"tracks"})) all.push_back(t["Title"]);
        return all;
    }

private:
    int started_ = 0;
};

// A reader whose output nobody reads stays open: its standard output is a
// pipe of one page, and what it writes is far more than that.
TEST_F(Sharing, ReadersRunSideBySideAndBesideTheCheckWhileAWriterWaits) {
    std::string lines;
    const std::string longTitle(200, 'x');
    for (int i = 0; i < 300; i++) lines += "{\"Title\":\"" + longTitle + std::to_string(i) + "\"}\n";
    ok({"load", "-"}, lines);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    Running reader;
    {
        const std::vector<std::string> args{"--db", db, "export"};
        reader.err = dir.file(".reader.err");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            const int err = open(reader.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(AL_AUDIOLIB_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        reader.pid = pid;
    }
    close(fds[1]);
    waitUntilHolding(reader, "READ");

    const Result second = run({"--wait", "0", "tracks", "Title = 'nothing'"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    const Result check = run({"--wait", "0", "check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "sound\n");
    const Result writer = run({"--wait", "0", "add", "Title=later"});
    EXPECT_EQ(writer.status, 1);
    EXPECT_NE(writer.err.find(readersBusy), std::string::npos) << writer.err;

    // Drain the reader's output: it ends, whole.
    std::string exported;
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) exported.append(buffer, size_t(n));
    close(fds[0]);
    EXPECT_EQ(waitFor(reader.pid), 0) << readFile(reader.err);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 300);
}

TEST_F(Sharing, WithWaitZeroAHeldLibraryIsRefusedAtOnceSayingWhoHoldsIt) {
    ok({"add", "Title=before"});
    Writer w = startWriter();
    w.send("during");
    waitUntilHolding(w.p, "WRITE");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tracks"}, {"add", "Title=second"}, {"stats"}, {"check"}}) {
        std::vector<std::string> waitZero{"--wait", "0"};
        waitZero.insert(waitZero.end(), args.begin(), args.end());
        const Result r = run(waitZero);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "audiolib: the library " + db + " " + writerBusy + "; try again when it has finished\n")
            << args[0];
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(w.finish().status, 0);
    EXPECT_EQ(titles(), (std::vector<std::string>{"before", "during"}));
}

TEST_F(Sharing, AReaderMeetingAWriterWaitsSaysSoAndThenSeesTheCommit) {
    ok({"add", "Title=before"});
    Writer w = startWriter();
    w.send("during");
    waitUntilHolding(w.p, "WRITE");
    Running reader = start({"--json", "tracks"});
    // Told after a second of waiting; still waiting.
    while (readFile(reader.err).empty()) {
        ASSERT_FALSE(reader.ended()) << readFile(reader.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(readFile(reader.err), waiting);
    EXPECT_FALSE(reader.ended());
    EXPECT_EQ(w.finish().status, 0);
    const Result r = reader.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const json tracks = json::parse(r.out);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1]["Title"], "during");
}

TEST_F(Sharing, ASecondWriterWaitsItsTurnAndBothCommitInOrder) {
    Writer w = startWriter();
    w.send("first");
    waitUntilHolding(w.p, "WRITE");
    Running second = start({"add", "Title=second"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second.ended()) << "it waits for the first";
    EXPECT_EQ(w.finish().status, 0);
    const Result r = second.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(titles(), (std::vector<std::string>{"first", "second"}));
}

// The killed writer's pages reach the file before it dies (a page pool of a
// few frames), so the file says it was being written.
TEST_F(Sharing, AWriterKilledInItsTransactionBlocksNobodyAndLosesOnlyItsOwnChanges) {
    ok({"add", "Title=committed"});
    for (const bool nextIsReader : {false, true}) {
        SCOPED_TRACE(nextIsReader ? "a reader comes next" : "a waiting writer comes next");
        Writer w = startWriter({{"DB_POOL_SIZE", "8"}});
        for (int i = 0; i < 200; i++) w.send("lost " + std::string(300, 'y') + std::to_string(i));
        waitUntilHolding(w.p, "WRITE");
        // Wait until the load has marked the file as being written (its pages
        // pushed out of the small pool): the dirty mark, byte 4 of the header.
        while (readFile(db).substr(4, 1) != std::string(1, '\1')) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Running next = nextIsReader ? start({"--json", "tracks"}) : start({"add", "Title=after"});
        kill(w.p.pid, SIGKILL);
        close(w.input);
        EXPECT_EQ(w.p.finish().status, 128 + SIGKILL);
        const Result r = next.finish();
        ASSERT_EQ(r.status, 0) << r.err;
        if (nextIsReader) {
            EXPECT_EQ(json::parse(r.out).size(), 2u);
        }
    }
    EXPECT_EQ(titles(), (std::vector<std::string>{"committed", "after"}));
}

// The long-running holder (the web server's) in this process, other programs
// beside it: it answers every read with the latest commit, whoever made it.
TEST_F(Sharing, ALongHolderWritesBetweenOtherProcessesAndAlwaysAnswersWithTheLatestCommit) {
    const int first = addTrack({"Title=one"});
    AudioLibrary2 library;
    HeldLibrary::Settings settings;
    settings.path = db;
    settings.waitMilliseconds = 5000;
    HeldLibrary held(library, settings);
    auto heldTitles = [&] {
        std::vector<std::string> all;
        EXPECT_EQ(held.read([&](AudioLibrary2& l) {
            Detail& d = *l.get_Detail();
            d.Query(u"order by Title");
            for (int32_t i = 0, n = d.GetRecordCount().value_or(0); i < n; i++, d.Next()) {
                all.push_back(utf16ToUtf8(d.get_Title()));
            }
        }),
                  LibraryOpenResult::opened);
        return all;
    };
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"one"}));

    // Idle, it holds nothing: another program writes.
    addTrack({"Title=two"});
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"one", "two"}));
    // Two commits that only rewrite a track, as the header's roots would show them alike.
    ok({"set", std::to_string(first), "Title=uno"});
    ok({"set", std::to_string(first), "Title=one again"});
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"one again", "two"}));
    const uint64_t opens = held.readOpens();
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"one again", "two"}));
    EXPECT_EQ(held.readOpens(), opens) << "nothing changed: its caches stay";

    // Its own write, seen by others and by itself.
    EXPECT_EQ(held.write([](AudioLibrary2& l) {
        l.get_Detail()->put_Title(u"three");
        l.get_Detail()->Insert();
        return true;
    }),
              LibraryOpenResult::opened);
    EXPECT_EQ(titles(), (std::vector<std::string>{"one again", "two", "three"}));
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"one again", "three", "two"}));

    // While it reads, other readers run beside it and writers wait.
    held.read([&](AudioLibrary2&) {
        const Result r = run({"--wait", "0", "tracks", "Title = 'two'"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Result w = run({"--wait", "0", "add", "Title=four"});
        EXPECT_NE(w.err.find(readersBusy), std::string::npos) << w.err;
    });

    // While another program writes, the holder waits for that commit.
    Writer w = startWriter();
    w.send("four");
    waitUntilHolding(w.p, "WRITE");
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(w.finish().status, 0);
    });
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"four", "one again", "three", "two"}));
    finisher.join();

    // A compaction renames a new file into the library's place; the old one's
    // header never changes again, yet the holder follows the name.
    ok({"compact"});
    ok({"set", std::to_string(first), "Title=after compact"});
    EXPECT_EQ(heldTitles(), (std::vector<std::string>{"after compact", "four", "three", "two"}));
}

TEST_F(Sharing, OnlyCommandsThatAddMakeALibraryFile) {
    checkLibraryAtEnd = false;
    const std::string missing = "audiolib: there is no library at " + db + "; import creates one\n";
    const std::vector<std::vector<std::string>> refused = {
        {"tracks"}, {"albums"}, {"show", "1"}, {"stats"}, {"export"}, {"playlist", "show", "p"},
        {"check"}, {"set", "1", "Title=x"}, {"rm", "1"}, {"rm-album", "x"}, {"playlist", "add", "p", "1"},
    };
    for (const auto& args : refused) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, missing) << args[0];
        EXPECT_FALSE(std::filesystem::exists(db)) << args[0];
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"add", "Title=x"}, {"playlist", "new", "p"}}) {
        std::filesystem::remove(db);
        EXPECT_EQ(run(args).status, 0) << args[0];
        EXPECT_TRUE(std::filesystem::exists(db)) << args[0];
    }
    // A make that fails part way (the page pool cannot be had) leaves no file.
    std::filesystem::remove(db);
    const Result r = runRaw({"--db", db, "add", "Title=x"}, {{"DB_POOL_SIZE", "2147483647"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to allocate page pool"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
