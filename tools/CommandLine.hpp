#pragma once
// What every tool does with its command line. A command line the tool cannot take ends it with
// status 2, whatever the complaint: the parser's own codes (105 to 109) would read as the tools'
// other statuses (camera-client's 10 plus a failure code, for one). Each tool's --help ends with
// the list of its exit statuses.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace halvane::tools {

inline constexpr int usageStatus = 2;

// A value the tool checks itself, after the parser took it, and refuses (a name not in a list, an
// instant the calendar cannot name): a wrong command line as much as one the parser refused.
class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ExitStatus {
    int status;
    std::string_view meaning;  // lines after the first are indented under it
};

// "Exit status:" and a line for each status, for the --help footer.
inline std::string exitStatusFooter(std::initializer_list<ExitStatus> statuses) {
    std::string text = "Exit status:";
    for (const auto& [status, meaning] : statuses) {
        std::string number = std::to_string(status);
        number.resize(std::max<std::size_t>(number.size() + 1, 5), ' ');
        text += "\n  " + number;
        for (const char c : meaning) text += c == '\n' ? std::string("\n       ") : std::string(1, c);
    }
    return text;
}

// Parses the command line. Nothing when the tool goes on; otherwise the parser has answered (the
// help, or what is wrong) and the tool exits with the status returned: 0 after --help, else 2.
//
// The parser looks for what is missing before it looks at what it did not expect, so that an
// unknown option or command would be reported as the argument it took the place of ("text is
// required", "A subcommand is required"): the words it did not expect are named instead, which is
// what the person got wrong.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::RequiredError& error) {
        if (auto unexpected = app.remaining(true); !unexpected.empty())
            return app.exit(CLI::ExtrasError(std::move(unexpected))) == 0 ? 0 : usageStatus;
        return app.exit(error) == 0 ? 0 : usageStatus;
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : usageStatus;
    }
    return std::nullopt;
}

}  // namespace halvane::tools
