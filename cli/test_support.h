// Helpers of the program's end-to-end tests: running the built binary as a
// user would (its own process, environment, standard streams), and the Cli
// fixture with a temporary library file.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace cli_test {

using json = nlohmann::json;
using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::TempDir;

struct Result {
    int status = -1;
    std::string out, err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Replaces the child's environment: only what the test gives, plus PATH.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> list;
    if (const char* path = getenv("PATH")) list.push_back(std::string("PATH=") + path);
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    return list;
}

// Starts the program with stdin from stdinFd (or /dev/null) and stdout and
// stderr into the given files.
inline pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int stdinFd,
            const std::string& outFile, const std::string& errFile) {
    std::vector<std::string> argStore{AL_AUDIOLIB_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = childEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline int waitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Cli : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.file("library.db");
    // Tests that leave something other than a library there on purpose clear this.
    bool checkLibraryAtEnd = true;

    // Whatever the commands did, the library they leave checks sound.
    void TearDown() override {
        if (!checkLibraryAtEnd || !std::filesystem::exists(db)) return;
        const Result r = run({"check"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    // Runs audiolib --db <db> args..., with stdinText on its standard input.
    Result run(std::vector<std::string> args, const std::string& stdinText = "") {
        args.insert(args.begin(), {"--db", db});
        return runRaw(args, {}, stdinText);
    }

    Result runRaw(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& stdinText = "") {
        const std::string in = dir.file(".stdin"), out = dir.file(".stdout"), err = dir.file(".stderr");
        writeFile(in, stdinText);
        const int fd = open(in.c_str(), O_RDONLY);
        Result r;
        r.status = waitFor(spawn(args, env, fd, out, err));
        close(fd);
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    // Runs a command that must succeed and returns its standard output.
    std::string ok(const std::vector<std::string>& args, const std::string& stdinText = "") {
        const Result r = run(args, stdinText);
        EXPECT_EQ(r.status, 0) << "audiolib " << args.front() << "\nstdout: " << r.out << "\nstderr: " << r.err;
        return r.out;
    }

    json okJson(std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        return json::parse(ok(args));
    }

    // The ids of the tracks a condition selects, in order.
    std::vector<int> trackIds(const std::string& condition = "") {
        std::vector<int> ids;
        for (const json& t : okJson({"tracks", condition})) ids.push_back(t["Id"].get<int>());
        return ids;
    }

    int addTrack(const std::vector<std::string>& assignments) {
        std::vector<std::string> args{"add"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        return std::stoi(ok(args));
    }

    // A small folder tree of real audio files:
    //   music/a.mp3 (Rock, Band A, Album One), music/b.ogg (Jazz, Band B, Album Two),
    //   music/sub/c.wav (Rock, Band A, Album One), music/notes.txt
    std::string makeMusic() {
        const std::string music = dir.file("music");
        std::filesystem::create_directories(music + "/sub");
        AudioRecipe a;
        a.kind = AudioKind::mp3;
        a.tags.title = "Alpha";
        a.tags.artist = "Band A";
        a.tags.album = "Album One";
        a.tags.genre = "Rock";
        a.tags.year = 2001;
        testing_support::makeAudioFile(music + "/a.mp3", a);
        AudioRecipe b;
        b.kind = AudioKind::ogg;
        b.seconds = 1.5;
        b.tags.title = "Beta";
        b.tags.artist = "Band B";
        b.tags.album = "Album Two";
        b.tags.genre = "Jazz";
        testing_support::makeAudioFile(music + "/b.ogg", b);
        AudioRecipe c;
        c.kind = AudioKind::wav;
        c.tags.title = "Gamma";
        c.tags.artist = "Band A";
        c.tags.album = "Album One";
        c.tags.genre = "Rock";
        testing_support::makeAudioFile(music + "/sub/c.wav", c);
        writeFile(music + "/notes.txt", "not audio\n");
        return music;
    }
};

// True when process pid holds a whole-file lock (flock) on some file:
// exclusive (access "WRITE") or shared ("READ"). /proc/locks is read rather
// than trying a lock, which could make the process's own open find the file
// locked.
inline bool holdsLock(pid_t pid, const std::string& access) {
    std::istringstream locks(readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, a, owner;
        fields >> number >> kind >> mode >> a >> owner;
        if (kind == "FLOCK" && a == access && owner == std::to_string(pid)) return true;
    }
    return false;
}

}  // namespace cli_test
