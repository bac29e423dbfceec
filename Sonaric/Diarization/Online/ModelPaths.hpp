#pragma once
// Where the online diarizer's two models are.

#include <filesystem>

namespace sonaric {

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

}  // namespace sonaric
