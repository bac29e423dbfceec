/*
 * Turns the command line into a port and an optional staging folder, publishes the program's
 * releases into a hub on that port, and serves until SIGINT or SIGTERM. The stop signals are
 * blocked before the hub starts its threads, and the main thread then waits for them in sigwait. A
 * staging folder made here shares a scope with the hub, so it outlasts the serving.
 */
#include "tests/Support/FakeHub/HubProgram.hpp"

#include <signal.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>

#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace fakehub {

namespace {

namespace fs = std::filesystem;

// Writes the message and the option summary to standard error and returns the usage-error status;
// --help reuses it and discards that status.
int usage(const HubProgram& program, std::string_view message) {
    std::cerr << program.name << ": " << message << "\n"
              << "usage: " << program.name << " [--port N] [--staging DIR]\n"
              << "  --port N       listen on 127.0.0.1:N (default 8080; 0 picks a free port)\n"
              << "  --staging DIR  write the releases into DIR (default: a temporary folder, removed on exit)\n";
    return 2;
}

std::optional<int> parsePort(std::string_view text) {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "80x" stops early and fails the end check, "-1" parses but
    // fails the range, and an empty text is an error.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

int runHubProgram(const HubProgram& program, int argc, char** argv) {
    int port = 8080;
    std::optional<fs::path> stagingFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Checked before either option takes argv[++i], so "--port" as the last argument reports a
        // missing value instead of reading past argv.
        if ((argument == "--port" || argument == "--staging") && i + 1 >= argc) return usage(program, "missing value");
        if (argument == "--port") {
            const auto value = parsePort(argv[++i]);
            if (!value) return usage(program, "the port must be a number from 0 to 65535");
            port = *value;
        } else if (argument == "--staging") {
            stagingFolder = fs::path(argv[++i]);
        } else if (argument == "--help" || argument == "-h") {
            usage(program, "serves " + program.description);
            return 0;
        } else {
            return usage(program, "unknown argument");
        }
    }

    // Blocked before any thread starts, so every thread inherits the mask and the signals wait for
    // sigwait below instead of ending the process mid-answer.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        // A folder made for this run goes at its end; a caller's folder is left in place.
        std::optional<sonaric::testing::TemporaryDirectory> temporary;
        if (stagingFolder) {
            fs::create_directories(*stagingFolder);
        } else {
            temporary.emplace();
        }
        // Declared after the temporary folder, so it is destroyed first and stops serving before
        // the folder is removed.
        FakeHub hub(port);
        program.publish(hub, stagingFolder ? *stagingFolder : temporary->path());
        // The first line of standard output, flushed by endl so that a process reading a pipe sees
        // the address at once.
        std::cout << hub.baseURL() << std::endl;
        std::cerr << "Serving " << program.description << "; set REGISTRY_URL=" << hub.baseURL() << program.client
                  << ". Ctrl-C stops." << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << program.name << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace fakehub
