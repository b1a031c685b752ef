// The parser of one command: each process builds only its command's group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"

namespace {

TEST(CommandGroups, TheCommandWordSkipsOptionsAndTheirValues) {
    const struct {
        std::vector<const char*> args;
        const char* word;
    } cases[] = {
        {{"tracks", "Year = 1"}, "tracks"},
        {{"--db", "show", "show", "7"}, "show"},  // the first "show" names the file
        {{"--db=x.db", "--json", "--wait", "3", "stats"}, "stats"},
        {{"--version"}, ""},
        {{"--db"}, ""},
        {{"--", "tracks"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("audiolib")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(commandWord(int(argv.size()), argv.data()), c.word) << (c.args.empty() ? "" : c.args[0]);
    }
}

// A command left out of its group's list would still run, on the parser of
// every command; one listed under the wrong group would not run at all.
TEST(CommandGroups, EveryCommandIsBuiltByItsGroupAlone) {
    Command all;
    CLI::App every;
    addCommands(every, all, "");
    const std::vector<CLI::App*> commands = every.get_subcommands([](CLI::App*) { return true; });
    ASSERT_GT(commands.size(), 20u);
    for (const CLI::App* command : commands) {
        const std::string name = command->get_name();
        Command c;
        CLI::App one;
        addCommands(one, c, name);
        const std::vector<CLI::App*> built = one.get_subcommands([](CLI::App*) { return true; });
        EXPECT_TRUE(std::any_of(built.begin(), built.end(), [&](CLI::App* b) { return b->get_name() == name; }))
            << name;
        if (name == "help") {
            EXPECT_EQ(built.size(), commands.size());
        } else {
            EXPECT_LT(built.size(), commands.size()) << name << " builds every command";
        }
    }
}

}  // namespace
