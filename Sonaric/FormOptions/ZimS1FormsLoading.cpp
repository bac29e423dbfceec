// The form-option scorer's two ways to its model: the model hub, or a local compiled bundle or
// package that a caller names.

#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"
#include "Sonaric/FormOptions/ZimS1FormsManager.hpp"
#include "Sonaric/FormOptions/ZimS1FormsPackage.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void notAFileURL() {
    throw ZimS1FormsError::invalidModel("A local file URL is required");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scheme of a URL text (RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":"),
// lower-cased; empty for a text without one, which is a plain path.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
        scheme.push_back(letter ? static_cast<char>(c | 0x20) : c);
    }
    return scheme;
}

// The path of "file://[localhost]/path", percent-decoded; a malformed one is no local file URL.
fs::path filePathOf(std::string_view url) {
    std::string_view rest = url.substr(url.find(':') + 1);
    if (rest.substr(0, 2) != "//") notAFileURL();
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) notAFileURL();
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") notAFileURL();
    rest = rest.substr(slash, rest.find_first_of("?#") - slash);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        const int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(rest[i + 2]) : -1;
        if (low < 0) notAFileURL();
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // A NUL would end the path early in every system call.
    if (path.find('\0') != std::string::npos) notAFileURL();
    return path;
}

// The text after the last dot of the last path component, trailing slashes aside.
std::string pathExtension(const fs::path& file) {
    std::string text = file.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().native();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

std::shared_ptr<ZimS1FormsManager> ZimS1FormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                           coreml::MLComputeUnits computeUnits,
                                                           DownloadProgressHandler progressHandler) {
    const fs::path models = cacheDirectory ? *cacheDirectory : defaultModelsRootDirectory();
    const std::string name(ModelNames::ZimS1Forms::modelFile);
    // The hub applies the load-with-recovery policy itself: at most one deletion of
    // <models>/zim-s1-forms and one retry.
    auto loaded = ModelHub::loadModels(Repo::zimS1Forms, {name}, models, computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    const auto found = loaded.find(name);
    if (found == loaded.end() || found->second == nullptr)
        throw ZimS1FormsError::invalidModel("Downloaded model is missing " + name);
    return std::make_shared<ZimS1FormsManager>(found->second);
}

std::shared_ptr<ZimS1FormsManager> ZimS1FormsManager::loadFromURL(std::string_view url,
                                                                  coreml::MLComputeUnits computeUnits) {
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) {
        if (url.empty()) notAFileURL();
        return loadFrom(fs::path(url), computeUnits);
    }
    if (scheme != "file") notAFileURL();
    return loadFrom(filePathOf(url), computeUnits);
}

std::shared_ptr<ZimS1FormsManager> ZimS1FormsManager::loadFrom(const fs::path& file,
                                                               coreml::MLComputeUnits computeUnits) {
    const std::string extension = pathExtension(file);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<coreml::MLModel> model;
    if (extension == "mlpackage") {
        const ZimS1FormsPackage package = ZimS1FormsPackage::stage(file);
        std::optional<CompiledPackage> compiled;
        try {
            compiled.emplace(package.url);
        } catch (...) {
            package.removeTemporaryDirectory();
            throw;
        }
        package.removeTemporaryDirectory();
        // The compiled bundle sits in a temporary folder of its own, removed once the model is loaded.
        model = coreml::MLModel::load(compiled->bundle(), configuration);
    } else if (extension == "mlmodelc") {
        model = coreml::MLModel::load(file, configuration);
    } else {
        throw ZimS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    return std::make_shared<ZimS1FormsManager>(std::move(model));
}

}  // namespace sonaric
