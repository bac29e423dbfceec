// synthesize: text to a WAV file with the Kokoro English voice, the synthesiser to start with. The
// models come from the model hub (REGISTRY_URL names another, such as the test build's
// synthesis-test-hub) into the synthesis cache folder, or from --models.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"
#include "tools/CommandLine.hpp"
#include "tools/PathProblem.hpp"

namespace {

// The error's own text, the one a person reads ("A server with the specified hostname could not be
// found."); the domain and code a platform error prints as a value are another platform's debugging
// aid and stay out of the message.
std::string explained(const std::exception_ptr& error) {
    std::string text = platform::localizedDescription(error);
    return text.empty() ? platform::describing(error) : text;
}

}  // namespace

int main(int argc, char** argv) {
    if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
    CLI::App app{"Speaks a text into a WAV file (16-bit mono, 24 kHz) with the Kokoro English voice."};
    std::vector<std::string> words;
    std::string output;
    std::string voice(sonaric::KokoroAneConstants::defaultVoice);
    float speed = 1.0f;
    std::optional<std::filesystem::path> models;
    bool verbose = false;
    app.add_option("text", words, "the text to speak")->required();
    app.add_option("-o,--output", output, "the WAV file to write (written whole or not at all)")->required();
    app.add_option("--voice", voice, "the voice pack")->capture_default_str();
    app.add_option("--speed", speed, "speaking rate")->capture_default_str()->check(CLI::Range(0.5f, 2.0f));
    app.add_option("--models", models,
                   "directory of the Kokoro release (default: the synthesis cache folder; the shared English "
                   "grapheme-to-phoneme models and lexicon stay there)");
    app.add_flag("-v,--verbose", verbose, "show the framework's log on standard error");
    app.footer(
        "On first use the Kokoro models are downloaded from the model hub into the synthesis cache folder,\n"
        "$XDG_CACHE_HOME/sonaric/Models (else ~/.cache/sonaric/Models), or into --models DIR; the English\n"
        "grapheme-to-phoneme models and lexicon go to that cache folder's kokoro/ either way. Later runs use\n"
        "them without the hub. The hub is the public one unless REGISTRY_URL (set, even to nothing), else\n"
        "MODEL_REGISTRY_URL, names another base address (README: \"Which model hub\").\n"
        "\n" +
        halvane::tools::exitStatusFooter({
            {0, "the WAV file was written"},
            {1,
             "the models could not be prepared (no hub, a failed download), the text could not be\n"
             "spoken, or the file could not be written"},
            {halvane::tools::usageStatus,
             "the command line is wrong (an unknown option, no text or no --output, a value out of range)"},
        }));
    if (const auto status = halvane::tools::parseCommandLine(app, argc, argv)) return *status;

    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    sonaric::AppLogger::setMirrorsToConsole(verbose);

    // Where the WAV file goes is looked at before the models are fetched, which may take long: a
    // folder at its name, a folder missing on its way or one that takes no files would fail the write
    // only at the end.
    if (const std::string problem = halvane::tools::outputProblem(output); !problem.empty()) {
        std::fprintf(stderr, "synthesize: cannot write %s: %s\n", output.c_str(), problem.c_str());
        return 1;
    }

    sonaric::KokoroAneManager manager(sonaric::KokoroAneVariant::english, voice, models);
    try {
        manager.initialize();
    } catch (...) {
        std::fprintf(stderr, "synthesize: cannot prepare the Kokoro models from the hub at %s: %s\n",
                     sonaric::ModelRegistry::describedBaseURL().c_str(), explained(std::current_exception()).c_str());
        return 1;
    }
    try {
        const auto wav = manager.synthesize(text, voice, speed);
        try {
            platform::FileIO::writeFile(output,
                                        std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        } catch (const platform::PlatformError& error) {
            std::fprintf(stderr, "synthesize: cannot write %s: %s\n", output.c_str(),
                         halvane::tools::describePathError(error, output, halvane::tools::PathUse::write).c_str());
            return 1;
        } catch (...) {
            std::fprintf(stderr, "synthesize: cannot write %s: %s\n", output.c_str(),
                         explained(std::current_exception()).c_str());
            return 1;
        }
        const auto samples = wav.size() >= 44 ? (wav.size() - 44) / 2 : 0;
        std::printf("%s: %zu samples at %d Hz (%.2f s)\n", output.c_str(), samples,
                    sonaric::KokoroAneConstants::sampleRate,
                    static_cast<double>(samples) / sonaric::KokoroAneConstants::sampleRate);
    } catch (...) {
        std::fprintf(stderr, "synthesize: %s\n", explained(std::current_exception()).c_str());
        return 1;
    }
    return 0;
}
