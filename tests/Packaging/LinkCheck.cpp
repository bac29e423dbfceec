// A program that uses the framework only through libSonaric: the in-tree build links the Sonaric
// target, the installed-tree test builds this same file through find_package and pkg-config.
// Usage: LinkCheck [expected-resource-folder]
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Resources.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Language.hpp"
#include "Sonaric/Hub/ModelHub.hpp"
#include "Sonaric/Version.hpp"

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

        const auto resources = platform::Resources::directory();
        if (argc > 1) {
            std::error_code error;
            const auto expected = std::filesystem::weakly_canonical(argv[1], error);
            if (std::filesystem::weakly_canonical(resources, error) != expected) {
                std::fprintf(stderr, "resources found at %s, expected %s\n", resources.c_str(), expected.c_str());
                return 1;
            }
        }
        std::printf("Sonaric %s, resources at %s\n", version.c_str(), resources.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
