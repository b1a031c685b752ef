// A full disk and a failing disk under the program: each command that changes
// the library runs once cleanly, counting the writes and flushes of the library
// file, and then once for each of them with that operation failed by a shim
// loaded into the process (testing/io_fault_preload.c): a short write and then
// a full disk (ENOSPC), or EIO. The program must not crash, must exit 0 or 1,
// and must say what it knows: after "nothing was changed" the library holds
// what it held before, after success what the clean run stored, and after "may
// or may not be stored" one of the two. The library then checks sound.
#include "cli/test_support.h"
#include "engine/index/filecheck.h"

namespace {

using namespace cli_test;

// A failure the shim injects: the Nth (1..count) call of op fails with error,
// whose text the program's message must carry.
struct Fault {
    const char* op;
    const char* error;
    const char* text;
    uint32_t count;
};

class DiskFaults : public Cli {
protected:
    // The child's environment for a run with the shim on file (the library when empty).
    std::map<std::string, std::string> faultEnv(const std::string& op, uint32_t at, const std::string& error,
                                                const std::string& countFile = "", const std::string& file = "") {
        std::map<std::string, std::string> env{{"LD_PRELOAD", AL_IOFAULT_PRELOAD},
                                               {"AL_IOFAULT_FILE", file.empty() ? db : file},
                                               {"AL_IOFAULT_OP", op},
                                               {"AL_IOFAULT_AT", std::to_string(at)},
                                               {"AL_IOFAULT_ERROR", error},
                                               // A sanitizer runtime accepts the shim ahead of it.
                                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        if (!countFile.empty()) env["AL_IOFAULT_COUNT"] = countFile;
        return env;
    }
    Result runWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        std::vector<std::string> all{"--db", db};
        all.insert(all.end(), args.begin(), args.end());
        return runRaw(all, env);
    }
    // Every track with its fields, names and playlists, ids included.
    std::string state() {
        const Result r = run({"export"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(DiskFaults, EveryWriteAndFlushOfACommandFailsHonestly) {
    // The library: 30 tracks and a playlist of two.
    std::string lines;
    for (int i = 1; i <= 30; i++) {
        lines += "{\"FolderName\":\"/music/a" + std::to_string(i % 5) + "\",\"FileName\":\"t" + std::to_string(i) +
                 ".mp3\",\"Title\":\"Song " + std::to_string(i) + "\",\"Artist\":\"Artist " + std::to_string(i % 7) +
                 "\",\"Album\":\"Album " + std::to_string(i % 4) + "\",\"Genre\":\"Rock\",\"Year\":2000}\n";
    }
    writeFile(dir.file("base.jsonl"), lines);
    ok({"load", dir.file("base.jsonl")});
    const std::vector<int> ids = trackIds();
    ASSERT_EQ(ids.size(), 30u);
    ok({"playlist", "new", "Mix"});
    ok({"playlist", "add", "Mix", std::to_string(ids[0]), std::to_string(ids[1])});
    std::string more;
    for (int i = 31; i <= 70; i++) {
        more += "{\"FolderName\":\"/music/b\",\"FileName\":\"t" + std::to_string(i) + ".mp3\",\"Title\":\"Song " +
                std::to_string(i) + "\",\"Artist\":\"New " + std::to_string(i % 9) + "\",\"Genre\":\"Jazz\"}\n";
    }
    writeFile(dir.file("more.jsonl"), more);
    const std::string base = readFile(db);
    const std::string before = state();

    const std::vector<std::vector<std::string>> commands = {
        {"load", dir.file("more.jsonl")},                       // a load
        {"set", std::to_string(ids[2]), "Artist=Brand New"},     // an edit that makes a name record
        {"rm", std::to_string(ids[3])},                          // a delete
        {"playlist", "add", "Mix", std::to_string(ids[4])},      // a playlist change
    };
    for (const auto& command : commands) {
        // The clean run: what the command stores, and how many writes and flushes it makes.
        writeFile(db, base);
        const std::string counts = dir.file("counts");
        std::filesystem::remove(counts);
        Result r = runWith(command, faultEnv("write", 0, "EIO", counts));
        ASSERT_EQ(r.status, 0) << command[0] << ": " << r.err;
        const std::string after = state();
        ASSERT_NE(after, before) << command[0];
        uint32_t writes = 0, flushes = 0;
        std::istringstream(readFile(counts)) >> writes >> flushes;
        ASSERT_GT(writes, 1u) << command[0];
        ASSERT_GT(flushes, 1u) << command[0];

        const Fault faults[] = {{"write", "ENOSPC", "No space left on device", writes},
                                {"write", "EIO", "Input/output error", writes},
                                {"flush", "EIO", "Input/output error", flushes}};
        for (const Fault& f : faults) {
            for (uint32_t n = 1; n <= f.count; n++) {
                const std::string label = command[0] + ", " + f.op + " " + std::to_string(n) + " fails with " + f.error;
                writeFile(db, base);
                r = runWith(command, faultEnv(f.op, n, f.error));
                ASSERT_TRUE(r.status == 0 || r.status == 1) << label << ": status " << r.status << "\n" << r.err;
                const std::string now = state();
                if (r.status == 0) {
                    EXPECT_EQ(now, after) << label << ": succeeded but did not store";
                } else {
                    EXPECT_NE(r.err.find(f.text), std::string::npos) << label << ": " << r.err;
                    if (r.err.find("may or may not be stored") != std::string::npos) {
                        EXPECT_TRUE(now == before || now == after) << label;
                    } else {
                        EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << label << ": " << r.err;
                        EXPECT_EQ(now, before) << label << ": said nothing was changed";
                    }
                }
                const dbCheckReport report = dbCheckFile(db.c_str());
                for (const dbCheckProblem& p : report.problems) ADD_FAILURE() << label << ": " << dbDescribeProblem(p);
            }
        }
    }
}

// The copies: every write and flush of the copy (and of the library, which a
// compaction opens for writing) fails in turn. A failed copy says why, leaves
// the library as it was and no partial file behind, and the next run works.
TEST_F(DiskFaults, EveryWriteAndFlushOfBackupAndCompactFailsHonestly) {
    std::vector<std::string> removed{"rm"};
    for (int i = 0; i < 40; ++i) {
        const int id = addTrack({"Title=Piece " + std::to_string(i), "FileName=p" + std::to_string(i) + ".mp3"});
        if (i % 3 == 0) removed.push_back(std::to_string(id));
    }
    ok(removed);
    const std::string base = readFile(db);
    const std::string before = state();
    const std::string copy = dir.file("copy.db");
    struct Run {
        std::vector<std::string> command;
        std::string faulty;  // the file whose operations fail
        std::string result;  // the file that holds the copy once done
    } const runs[] = {
        {{"backup", copy}, copy + ".partial", copy},
        {{"compact"}, db + ".partial", db},
        {{"compact"}, db, db},
    };
    for (const Run& run : runs) {
        writeFile(db, base);
        std::filesystem::remove(copy);
        const std::string counts = dir.file("counts");
        std::filesystem::remove(counts);
        Result r = runWith(run.command, faultEnv("write", 0, "EIO", counts, run.faulty));
        ASSERT_EQ(r.status, 0) << run.command[0] << ": " << r.err;
        uint32_t writes = 0, flushes = 0;
        std::istringstream(readFile(counts)) >> writes >> flushes;
        if (run.faulty != db) {
            ASSERT_GT(writes, 1u) << run.faulty;
            ASSERT_GT(flushes, 1u) << run.faulty;
        }
        const Fault faults[] = {{"write", "ENOSPC", "No space left on device", writes},
                                {"flush", "EIO", "Input/output error", flushes}};
        uint32_t failed = 0;
        for (const Fault& f : faults) {
            for (uint32_t n = 1; n <= f.count; n++) {
                const std::string label = run.command[0] + " with " + run.faulty + ": " + f.op + " " +
                                          std::to_string(n) + " fails with " + f.error;
                writeFile(db, base);
                std::filesystem::remove(copy);
                r = runWith(run.command, faultEnv(f.op, n, f.error, "", run.faulty));
                ASSERT_TRUE(r.status == 0 || r.status == 1) << label << ": status " << r.status << "\n" << r.err;
                EXPECT_EQ(state(), before) << label;
                EXPECT_FALSE(std::filesystem::exists(run.result + ".partial")) << label;
                if (r.status == 1) {
                    ++failed;
                    EXPECT_NE(r.err.find(f.text), std::string::npos) << label << ": " << r.err;
                    if (run.result == copy) {
                        EXPECT_FALSE(std::filesystem::exists(copy)) << label;
                    }
                }
                if (std::filesystem::exists(run.result)) {
                    EXPECT_TRUE(dbCheckFile(run.result.c_str()).sound()) << label;
                }
                EXPECT_TRUE(dbCheckFile(db.c_str()).sound()) << label;
                r = this->run(run.command);
                EXPECT_EQ(r.status, 0) << label << ": the next run: " << r.err;
            }
        }
        // Every fault of the copy's own file makes the copy fail.
        if (run.faulty != db) {
            EXPECT_EQ(failed, writes + flushes) << run.faulty;
        }
    }
}

}  // namespace
