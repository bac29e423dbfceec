#pragma once
// Loads a compiled bundle directory into a model description and an executing backend.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModelBackend.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"

namespace coreml::bundle {

struct LoadedBundle {
    MLModelDescription description;
    std::shared_ptr<MLModelBackend> backend;
};

LoadedBundle loadBundle(const std::filesystem::path& bundle, const MLModelConfiguration& configuration);

// Reads a whole file (model.mil, metadata.json, Manifest.json) with a clear error when it cannot.
std::string readTextFile(const std::filesystem::path& path);

// The files that loading `bundle` reads and that are not there as regular files inside it, relative
// to the bundle: "model.mil" alone when the program cannot be read, else each weight file the
// program names, as it names it, in the order first named. Empty when all are there; their contents
// are not checked. Throws only when memory runs out.
std::vector<std::string> missingFiles(const std::filesystem::path& bundle);

// The weight file paths (BLOBFILE) a program's text names, each once, in the order first named.
std::vector<std::string> weightFilesNamedIn(std::string_view programText);

}  // namespace coreml::bundle
