// A program that uses the framework only through libSonaric: the in-tree build links the Sonaric
// target, the installed-tree test builds this same file through find_package and pkg-config.
// Usage: LinkCheck [--resources FOLDER] [--outside TREE]... [RESOURCE]...
//   --resources: the framework's resource folder must be FOLDER, and each RESOURCE must be found in it.
//   --outside: neither the resource folder nor any RESOURCE may be found inside TREE (finding none is
//   fine then, unless --resources is given too).
// Where the LuxTTS lexicon is among the resources found, its converter loads and reads a word.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Resources.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Language.hpp"
#include "Sonaric/Hub/ModelHub.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Sonaric/Version.hpp"

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto full = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : full;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto p = resolved(path);
    const auto f = resolved(folder);
    const auto [folderEnd, pathIt] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return folderEnd == f.end() || (std::next(folderEnd) == f.end() && folderEnd->empty());
}

struct Checks {
    std::optional<std::filesystem::path> folder;
    std::vector<std::filesystem::path> outside;
    std::vector<std::string> resources;
};

// The tree of `outside` that holds `path`, if any.
std::optional<std::filesystem::path> treeHolding(const Checks& checks, const std::filesystem::path& path) {
    for (const auto& tree : checks.outside)
        if (isInside(path, tree)) return tree;
    return std::nullopt;
}

// Finds each resource where the checks say it must be; false (having said why) otherwise.
bool checkResources(const Checks& checks) {
    std::optional<std::filesystem::path> resources;
    try {
        resources = platform::Resources::directory();
    } catch (const platform::Error& error) {
        if (checks.folder) {
            std::fprintf(stderr, "no resource folder: %s\n", error.what());
            return false;
        }
        std::printf("no resource folder found\n");
        return true;
    }
    if (checks.folder && resolved(*resources) != resolved(*checks.folder)) {
        std::fprintf(stderr, "resources found at %s, expected %s\n", resources->c_str(), checks.folder->c_str());
        return false;
    }
    if (auto tree = treeHolding(checks, *resources)) {
        std::fprintf(stderr, "resources found at %s, inside %s\n", resources->c_str(), tree->c_str());
        return false;
    }
    std::printf("resources at %s\n", resources->c_str());
    bool lexiconFound = false;
    for (const auto& name : checks.resources) {
        const auto found = platform::Resources::find(name);
        if (!found) {
            if (!checks.folder) continue;
            std::fprintf(stderr, "resource %s not found in %s\n", name.c_str(), resources->c_str());
            return false;
        }
        if (checks.folder && !isInside(*found, *checks.folder)) {
            std::fprintf(stderr, "resource %s found at %s, outside %s\n", name.c_str(), found->c_str(),
                         checks.folder->c_str());
            return false;
        }
        if (auto tree = treeHolding(checks, *found)) {
            std::fprintf(stderr, "resource %s found at %s, inside %s\n", name.c_str(), found->c_str(), tree->c_str());
            return false;
        }
        lexiconFound = lexiconFound || name == sonaric::LuxTtsG2p::lexiconResource;
    }
    if (lexiconFound) {
        const std::string phonemes = sonaric::LuxTtsG2p::init().phonemize("hello");
        if (phonemes.empty()) {
            std::fprintf(stderr, "the LuxTTS converter read nothing of \"hello\"\n");
            return false;
        }
        std::printf("the LuxTTS converter reads \"hello\" as %s\n", phonemes.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string version = sonaric::version();
        if (version.empty()) {
            std::fprintf(stderr, "empty framework version\n");
            return 1;
        }

        coreml::MLMultiArray array({2, 3}, coreml::MLMultiArrayDataType::Float32);
        if (array.count() != 6) {
            std::fprintf(stderr, "multi-array of 2x3 holds %lld elements\n", static_cast<long long>(array.count()));
            return 1;
        }

        const auto english = sonaric::languageFromRawValue("en");
        if (!english || sonaric::rawValue(*english) != "en") {
            std::fprintf(stderr, "language lookup failed\n");
            return 1;
        }

        const auto document = platform::JSON::parse(R"({"framework":"Sonaric"})");
        if (document.at("framework") != "Sonaric") {
            std::fprintf(stderr, "JSON round trip failed\n");
            return 1;
        }

        // Through the hub's umbrella header: the catalogue names a repository's cache folder.
        if (sonaric::folderName(sonaric::Repo::kokoro) != "kokoro") {
            std::fprintf(stderr, "hub catalogue lookup failed\n");
            return 1;
        }

        sonaric::AppLogger logger("LinkCheck");
        logger.info("linked");

        Checks checks;
        for (int index = 1; index < argc; ++index) {
            const std::string_view argument = argv[index];
            if ((argument == "--resources" || argument == "--outside") && index + 1 < argc) {
                if (argument == "--resources")
                    checks.folder = argv[++index];
                else
                    checks.outside.emplace_back(argv[++index]);
            } else {
                checks.resources.emplace_back(argument);
            }
        }
        if (!checkResources(checks)) return 1;
        std::printf("Sonaric %s\n", version.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
