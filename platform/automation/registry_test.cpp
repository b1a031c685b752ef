// The registry: the tree, its file, registration scripts, damaged files and
// two processes writing at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/automation/registry.h"
#include "platform/automation/regscript.h"
#include "testing/temp_dir.h"

using namespace automation;

namespace {

// Binary mode keeps the bytes exactly as they are on disk, since the tests compare whole files. A
// file that cannot be opened gives an empty string, the same as an empty file does.
std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole content or makes the file, but does not make a missing folder. The text is
// flushed when the stream goes out of scope, so it is on disk before the caller reads the path
// again.
void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Sets an environment variable for the scope of one test.
class EnvVar {
public:
    // A null value means the variable is unset for the scope, which is different from setting it
    // to an empty string.
    EnvVar(const char* name, const char* value) : name_(name)
    {
        // The old text is copied before setenv runs, because the pointer from getenv may no longer
        // be good once the environment changes.
        const char* old = std::getenv(name);
        if (old) old_ = old;
        // Kept apart from the text so that the destructor can tell a variable that was set but
        // empty from one that was not set at all.
        had_ = old != nullptr;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Uses each kind of statement once or more, with substitutions in paths, in a bare word and inside
// quotes. The doubled percent sign in the last line must come out as a single one, giving 100%.
const char* const kScript = R"(# a class
key Classes\Maker.Thing.1 = "Thing Class"
key Classes\Maker.Thing.1\CLSID = %CLSID%
key Classes\Maker.Thing = "Thing Class"
key Classes\Maker.Thing\CurVer = Maker.Thing.1
keep Classes\CLSID
replace Classes\CLSID\%CLSID% = "Thing Class"
key Classes\CLSID\%CLSID%\InprocServer32 = "%MODULE%"
value Classes\CLSID\%CLSID%\InprocServer32 ThreadingModel = "Apartment"
key Classes\CLSID\%CLSID%\Percent = "100%%"
)";

// The module path holds a blank and quotes on purpose. Substitution happens after a line is split
// into tokens, so these characters must neither end the text nor need escaping.
Substitutions subs()
{
    return {{"CLSID", "{11111111-2222-3333-4444-555555555555}"}, {"MODULE", "/opt/a path/with \"quotes\".so"}};
}

}  // namespace

TEST(RegistryTree, AddReadEnumerateDelete)
{
    RegistryTree t;
    // None of the parent keys exist yet, so this also checks that setting a value makes the whole
    // path.
    t.setValue("Classes\\A\\B", "", "default");
    t.setValue("Classes\\A\\B", "Named", "x");
    t.createKey("Classes\\A\\C");
    t.createKey("Classes\\Z");
    EXPECT_TRUE(t.hasKey("classes\\a\\b"));  // names without regard to case
    EXPECT_EQ(t.value("Classes\\A\\B"), "default");
    EXPECT_EQ(t.value("CLASSES\\a\\B", "named"), "x");
    // A missing name under an existing key and a missing key both give no value, rather than an
    // empty string or an error.
    EXPECT_FALSE(t.value("Classes\\A\\B", "other"));
    EXPECT_FALSE(t.value("Classes\\Nope"));
    EXPECT_EQ(t.subkeys("Classes"), (std::vector<std::string>{"A", "Z"}));
    EXPECT_EQ(t.subkeys("Classes\\A"), (std::vector<std::string>{"B", "C"}));
    // The default value has the empty name, which sorts before any other.
    EXPECT_EQ(t.valueNames("Classes\\A\\B"), (std::vector<std::string>{"", "Named"}));
    EXPECT_TRUE(t.subkeys("Classes\\Nope").empty());
    // Setting an existing value replaces it and keeps the name's first case.
    t.setValue("Classes\\A\\B", "NAMED", "y");
    EXPECT_EQ(t.valueNames("Classes\\A\\B"), (std::vector<std::string>{"", "Named"}));
    EXPECT_EQ(t.value("Classes\\A\\B", "Named"), "y");
    EXPECT_TRUE(t.deleteValue("Classes\\A\\B", "named"));
    EXPECT_FALSE(t.deleteValue("Classes\\A\\B", "named"));
    // Deleting a tree takes everything below it.
    EXPECT_TRUE(t.deleteTree("Classes\\A"));
    EXPECT_FALSE(t.hasKey("Classes\\A\\B"));
    EXPECT_FALSE(t.deleteTree("Classes\\A"));
    EXPECT_EQ(t.subkeys("Classes"), (std::vector<std::string>{"Z"}));
}

TEST(RegistryTree, TextRoundTripKeepsAwkwardNamesAndValues)
{
    RegistryTree t;
    // Covers the characters that need escapes in the file: quotes in a key name, a tab in a value
    // name, and a newline, a backslash and a control byte in the text. The \x01 escape ends before
    // the s, which is not a hex digit.
    t.setValue("K\\with \"quotes\" and spaces", "tab\there", "line\nbreak \\ back\x01slash");
    t.setValue("K\\utf-8 \xc3\xa9", "", "");
    t.createKey("Empty\\Key");
    RegistryTree back;
    ASSERT_EQ(RegistryTree::parse(t.serialize(), back), S_OK);
    EXPECT_TRUE(back == t);
    // Read back directly as well, so the test does not rest on the tree comparison alone.
    EXPECT_EQ(back.value("K\\with \"quotes\" and spaces", "tab\there"), "line\nbreak \\ back\x01slash");
    // A key with no values and no subkeys must have a line of its own in the text, or it would be
    // lost here.
    EXPECT_TRUE(back.hasKey("Empty\\Key"));
}

TEST(RegistryTree, DamagedTextIsReported)
{
    RegistryTree t;
    t.setValue("Classes\\CLSID\\{X}", "", "Thing");
    t.setValue("Classes\\CLSID\\{X}\\InprocServer32", "ThreadingModel", "both");
    std::string text = t.serialize();
    RegistryTree out;
    out.createKey("Untouched");
    // Tries every proper prefix, from the empty text up to the one that lacks just the last byte.
    // Each must fail and give a reason.
    for (std::size_t n = 0; n < text.size(); ++n) {
        std::string why;
        ASSERT_EQ(RegistryTree::parse(text.substr(0, n), out, &why), REGDB_E_READREGDB) << "cut at " << n;
        EXPECT_FALSE(why.empty());
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string bad = text;
        // An x becomes y and anything else becomes x, so the byte really changes at each position,
        // including those in the closing line and its checksum.
        bad[i] = bad[i] == 'x' ? 'y' : 'x';
        ASSERT_EQ(RegistryTree::parse(bad, out), REGDB_E_READREGDB) << "byte " << i;
    }
    EXPECT_TRUE(out.hasKey("Untouched"));  // a failed parse leaves the target alone
    // The text before the addition is complete and valid, so this checks that nothing may follow
    // the closing line.
    EXPECT_EQ(RegistryTree::parse(text + "key \"More\"\n", out), REGDB_E_READREGDB);
}

TEST(RegistryFile, PathComesFromTheEnvironment)
{
    // A null pointer stands for an unset variable and an empty string for one that is set but
    // empty; both must fall through to the next choice.
    struct Case {
        const char* registry;
        const char* config;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/r/file", "/cfg", "/home/u", "/r/file"},
        {"", "/cfg", "/home/u", "/cfg/audiolib/registry"},
        {nullptr, "/cfg", "/home/u", "/cfg/audiolib/registry"},
        {nullptr, "", "/home/u", "/home/u/.config/audiolib/registry"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/audiolib/registry"},
    };
    for (const Case& c : cases) {
        // These restore the environment at the end of each pass, so no case sees the settings of
        // the one before it.
        EnvVar a("AUDIOLIB_REGISTRY", c.registry), b("XDG_CONFIG_HOME", c.config), h("HOME", c.home);
        EXPECT_EQ(Registry::defaultPath(), c.expected);
    }
}

TEST(RegistryFile, WritesAtomicallyAndReadsBack)
{
    testing_support::TempDir dir;
    std::string path = dir.file("sub/dir/registry");  // folders are made on first write
    Registry reg(path);
    RegistryTree t;
    ASSERT_EQ(reg.read(t), S_OK);  // no file yet: empty
    // The empty path names the root, so this lists the top-level keys.
    EXPECT_TRUE(t.subkeys("").empty());
    ASSERT_EQ(reg.update([](RegistryTree& tree) {
        tree.setValue("Classes\\A", "", "1");
        return S_OK;
    }),
              S_OK);
    ASSERT_EQ(reg.read(t), S_OK);
    EXPECT_EQ(t.value("Classes\\A"), "1");
    // A change that fails writes nothing.
    EXPECT_EQ(reg.update([](RegistryTree& tree) {
        // The deletion is made in the tree handed to the callback. Since the callback then fails,
        // that tree is dropped and the file keeps its key.
        tree.deleteTree("Classes");
        return E_INVALIDARG;
    }),
              E_INVALIDARG);
    ASSERT_EQ(reg.read(t), S_OK);
    EXPECT_EQ(t.value("Classes\\A"), "1");
    // No temporary file is left beside it, and one left by a writer that
    // died is cleared by the next write.
    EXPECT_EQ(::access((path + ".tmp." + std::to_string(::getpid())).c_str(), F_OK), -1);
    // The number differs from the one in this process's own temporary name, so the next write must
    // find leftovers by pattern and not just by its own name.
    writeAll(path + ".tmp.99999", "half a regis");
    // The callback changes nothing, yet its success is enough to start a write and with it the
    // cleanup.
    ASSERT_EQ(reg.update([](RegistryTree&) { return S_OK; }), S_OK);
    EXPECT_EQ(::access((path + ".tmp.99999").c_str(), F_OK), -1);
    ASSERT_EQ(reg.read(t), S_OK);
    EXPECT_EQ(t.value("Classes\\A"), "1");
}

TEST(RegistryFile, DamagedFileIsReportedAndNotWrittenOver)
{
    testing_support::TempDir dir;
    std::string path = dir.file("registry");
    Registry reg(path);
    ASSERT_EQ(reg.update([](RegistryTree& tree) {
        tree.setValue("Classes\\Keep\\Me", "", "precious");
        return S_OK;
    }),
              S_OK);
    std::string good = readAll(path);
    // In order: half the file, the file without its last byte, a change of letters that keeps the
    // length, an empty file and text without the header. The empty file must count as damaged
    // although a missing file reads as an empty tree.
    const std::string damaged[] = {good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
                                   std::string(good).replace(good.find("precious"), 8, "PRECIOUS"), "", "garbage\n"};
    for (const std::string& text : damaged) {
        writeAll(path, text);
        RegistryTree t;
        std::string why;
        EXPECT_EQ(reg.read(t, &why), REGDB_E_READREGDB);
        EXPECT_NE(why.find(path), std::string::npos) << why;
        // Shows that the damage is found before the callback runs, so a change is never worked out
        // from a bad tree.
        bool called = false;
        EXPECT_EQ(reg.update([&](RegistryTree&) {
            called = true;
            return S_OK;
        }),
                  REGDB_E_READREGDB);
        EXPECT_FALSE(called);
        EXPECT_EQ(readAll(path), text);  // left for a person to look at
    }
}

TEST(RegistrationScript, RegisterTwiceLeavesOneSetAndUnregisterRemovesIt)
{
    RegistryTree t;
    // This key makes Classes and Classes\CLSID exist beforehand. Unregistering leaves such parents
    // in place, so the tree can only equal its earlier state if they were there from the start.
    t.setValue("Classes\\CLSID\\{OTHER}", "", "another module's class");
    RegistryTree before = t;
    ASSERT_EQ(applyRegistrationScript(kScript, subs(), true, t), S_OK);
    EXPECT_EQ(t.value("Classes\\Maker.Thing.1\\CLSID"), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(t.value("Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32"),
              "/opt/a path/with \"quotes\".so");
    EXPECT_EQ(t.value("Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "ThreadingModel"),
              "Apartment");
    EXPECT_EQ(t.value("Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\Percent"), "100%");
    RegistryTree once = t;
    // A stale subkey under a replaced key does not survive a new registration.
    t.createKey("Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale");
    ASSERT_EQ(applyRegistrationScript(kScript, subs(), true, t), S_OK);
    EXPECT_TRUE(t == once);
    ASSERT_EQ(applyRegistrationScript(kScript, subs(), false, t), S_OK);
    EXPECT_TRUE(t == before);  // the shared CLSID key and the other class stay
    ASSERT_EQ(applyRegistrationScript(kScript, subs(), false, t), S_OK);  // twice is harmless
    EXPECT_TRUE(t == before);
}

TEST(RegistrationScript, BadScriptsAreRefusedWithoutChanges)
{
    // Each line stops the parser at a different check. For example, the last one splits into five
    // tokens where a key statement with text has four, and 50% has a percent sign with no partner.
    const char* bad[] = {
        "frobnicate Classes\\X",
        "key",
        "key Classes\\X =",
        "key Classes\\X = \"unterminated",
        "value Classes\\X Name",
        "key Classes\\%NOSUCH%",
        "key Classes\\X = 50%",
        "key Classes\\X = a b",
    };
    for (const char* line : bad) {
        RegistryTree t;
        std::string script = std::string("key Classes\\First\n") + line + "\n";
        std::string why;
        EXPECT_EQ(applyRegistrationScript(script, subs(), true, t, &why), E_INVALIDARG) << line;
        EXPECT_NE(why.find("line 2"), std::string::npos) << why;
        EXPECT_FALSE(t.hasKey("Classes\\First")) << line;
    }
}

TEST(RegistryFile, TwoProcessesRegisteringAtOnceBothLand)
{
    testing_support::TempDir dir;
    std::string path = dir.file("registry");
    constexpr int kRounds = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Registry reg(path);
            for (int i = 0; i < kRounds; ++i) {
                Substitutions s = subs();
                // The process and round numbers make each id unique, so 2 processes with 40 rounds
                // must leave 80 class keys.
                s["CLSID"] = "{" + std::to_string(c) + "-" + std::to_string(i) + "}";
                // Reading, editing and writing happen under one exclusive lock. If the lock
                // covered only the write, one process could put back a tree read before the
                // other's change and lose a key.
                HRESULT hr = reg.update([&](RegistryTree& t) { return applyRegistrationScript(kScript, s, true, t); });
                // The child leaves through _exit so that it does not go on into the parent's test
                // run or remove the shared temporary folder. The exit status carries the result to
                // the parent.
                if (FAILED(hr)) ::_exit(1);
            }
            ::_exit(0);
        }
        children[c] = pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryTree t;
    ASSERT_EQ(Registry(path).read(t), S_OK);
    // Counting catches lost and surplus keys; the loop below checks that each one also has its
    // subkey.
    EXPECT_EQ(t.subkeys("Classes\\CLSID").size(), 2u * kRounds);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kRounds; ++i)
            EXPECT_TRUE(t.hasKey("Classes\\CLSID\\{" + std::to_string(c) + "-" + std::to_string(i) + "}\\InprocServer32"));
}
