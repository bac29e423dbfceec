// Serves the speech service's tiny test releases as a local model hub, so that a person can try the
// service's install, transcription and dictation without the public hub:
//
//   speech-test-hub [--port N] [--staging DIR]
//
// It prints the hub's address on the first line of standard output and serves until SIGINT or
// SIGTERM. The models are tiny and untrained: transcripts are not words, but every road of the
// service (download with progress, loading, diarization, dictation) runs on them.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/SpeechServiceHub/ServiceRepositories.hpp"

namespace {

namespace fs = std::filesystem;

int usage(const char* message) {
    std::cerr << "speech-test-hub: " << message << "\n"
              << "usage: speech-test-hub [--port N] [--staging DIR]\n"
              << "  --port N       listen on 127.0.0.1:N (default 8080; 0 picks a free port)\n"
              << "  --staging DIR  write the releases into DIR (default: a temporary folder, removed on exit)\n";
    return 2;
}

std::optional<int> parsePort(std::string_view text) {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8080;
    std::optional<fs::path> stagingFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if ((argument == "--port" || argument == "--staging") && i + 1 >= argc) return usage("missing value");
        if (argument == "--port") {
            const auto value = parsePort(argv[++i]);
            if (!value) return usage("the port must be a number from 0 to 65535");
            port = *value;
        } else if (argument == "--staging") {
            stagingFolder = fs::path(argv[++i]);
        } else if (argument == "--help" || argument == "-h") {
            usage("serves the speech service's tiny test releases");
            return 0;
        } else {
            return usage("unknown argument");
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
        sonaric::AppLogger::setMirrorsToConsole(false);
        // A folder made for this run goes at its end; a caller's folder is left in place.
        std::optional<sonaric::testing::TemporaryDirectory> temporary;
        if (stagingFolder) {
            fs::create_directories(*stagingFolder);
        } else {
            temporary.emplace();
        }
        halvane::speech::testing::ServiceRepositories repositories(stagingFolder ? *stagingFolder : temporary->path());
        fakehub::FakeHub hub(port);
        repositories.publish(hub);
        std::cout << hub.baseURL() << std::endl;
        std::cerr << "Serving the speech service's test models; set REGISTRY_URL=" << hub.baseURL()
                  << " for the service. Ctrl-C stops." << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "speech-test-hub: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
