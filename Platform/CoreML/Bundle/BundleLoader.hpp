#pragma once
// Loads a compiled bundle directory into a model description and an executing backend.

#include <cstddef>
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

// The largest files of a bundle or package read whole. Programs of the largest models are tens of
// megabytes of text; model.mlmodel is one protobuf message, which cannot exceed 2 GiB.
inline constexpr std::size_t maximumProgramTextBytes = std::size_t{512} << 20;  // model.mil
inline constexpr std::size_t maximumMetadataBytes = std::size_t{16} << 20;      // metadata.json, Manifest.json
inline constexpr std::size_t maximumModelSpecBytes = std::size_t{2} << 30;      // model.mlmodel

// Reads a whole file (model.mil, metadata.json, Manifest.json, model.mlmodel) of at most
// `maximumSize` bytes, with a clear error when it cannot.
std::string readTextFile(const std::filesystem::path& path, std::size_t maximumSize);

// The files that loading `bundle` reads and that are not there as regular files inside it, relative
// to the bundle: "model.mil" alone when the program cannot be read, else each weight file the
// program names, as it names it, in the order first named, that is absent or too short to hold the
// last record the program names in it (the record's 64 bytes and its data, as the record says).
// Empty when all are there; beyond that one record their contents are not read. Throws only when
// memory runs out.
std::vector<std::string> missingFiles(const std::filesystem::path& bundle);

// The weight file paths (BLOBFILE) a program's text names, each once, in the order first named.
std::vector<std::string> weightFilesNamedIn(std::string_view programText);

}  // namespace coreml::bundle
