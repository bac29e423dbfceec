/*
 * Turns a ServiceProgram into a command-line program. serviceUsage builds the --help text.
 * serviceMain reads the arguments, then makes the delegate and a service listener and maps how
 * resume() ends to an exit status. The first argument decides everything: --help prints and
 * returns 0, anything else is refused with status 2, and later arguments are never looked at.
 */
#include "Platform/XPC/ServiceMain.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "Platform/XPC/XPCError.hpp"

namespace xpc {

std::string serviceUsage(const ServiceProgram& program) {
    std::vector<std::pair<std::string, std::string>> variables = {
        {"DBUS_STARTER_ADDRESS", "the bus that started the program (the bus sets it)"},
        {"DBUS_SESSION_BUS_ADDRESS", "the session bus, used when no bus started the program"},
        {"XDG_RUNTIME_DIR", "the session bus is $XDG_RUNTIME_DIR/bus when its address is not set"},
    };
    // The program's own variables follow the three bus variables and share their column alignment.
    variables.insert(variables.end(), program.environment.begin(), program.environment.end());
    std::size_t width = 0;
    // width is the longest variable name. With only the built-in three it is 24, from
    // DBUS_SESSION_BUS_ADDRESS.
    for (const auto& [variable, meaning] : variables) width = std::max(width, variable.size());

    std::string text = "Usage: " + program.name + " [--help]\n\n" + program.summary + "\n";
    text +=
        "The program is not meant to be started by hand: the bus starts it from its D-Bus service file\n"
        "when a client connects to " +
        program.serviceName +
        ", and it ends once its last connection has closed.\n"
        "Started by hand, it serves that name on the session bus, and fails when there is no bus or\n"
        "another process owns the name.\n\nEnvironment:\n";
    for (const auto& [variable, meaning] : variables)
        text += "  " + variable + std::string(width - variable.size() + 2, ' ') + meaning + "\n";
    text +=
        "\nExit status:\n"
        "  0  --help, or the service has ended (its last connection closed, the bus went away, or SIGTERM\n"
        "     asked it to stop)\n"
        "  1  no bus could be reached, or another process owns " +
        program.serviceName +
        "\n"
        "  2  the command line is wrong (the program takes no argument but --help)\n";
    return text;
}

int serviceMain(int argc, char** argv, const ServiceProgram& program) {
    // Whatever it is, the first argument ends the loop by returning.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(serviceUsage(program).c_str(), stdout);
            std::fflush(stdout);
            return ServiceExitStatus::served;
        }
        std::fprintf(stderr, "%s: unknown argument \"%s\"\nUsage: %s [--help]\nRun with --help for more information.\n",
                     program.name.c_str(), argv[i], program.name.c_str());
        return ServiceExitStatus::usage;
    }
    // The delegate is held in this local for the whole of resume(), since the listener keeps it
    // only weakly.
    const auto delegate = program.makeDelegate();
    const auto listener = Listener::serviceListener(program.serviceName);
    listener->setDelegate(delegate);
    try {
        listener->resume();
    } catch (const platform::PlatformError& error) {
        // One line, in the program's words: a person who started it by hand reads why it stopped.
        const auto detail = xpcErrorDetail(error);
        std::fprintf(stderr, "%s: cannot serve %s: %s\n", program.name.c_str(), program.serviceName.c_str(),
                     (detail.empty() ? error.errorDescription() : detail).c_str());
        return ServiceExitStatus::cannotServe;
    }
    // Reached once resume() returns without throwing, after the service listener's loop has
    // finished.
    return ServiceExitStatus::served;
}

}  // namespace xpc
