// audiolib help TOPIC.
#include <memory>

#include "cli/command.h"
#include "cli/guide.h"

void addHelpCommands(CLI::App& app, Command& c) {
    auto topic = std::make_shared<std::string>();
    CLI::App* help = app.add_subcommand("help", "print a guide: help query describes the query language");
    help->add_option("TOPIC", *topic, "query")->required()->check(CLI::IsMember({"query"}));
    // The callback keeps the option's value alive as long as the parser.
    help->callback([&c, topic] { c.run = [] { out(std::string(queryGuideText())); }; });
}
