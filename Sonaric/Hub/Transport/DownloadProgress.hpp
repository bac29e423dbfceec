#pragma once
// Progress reports of hub downloads and model loads.

#include <cstdint>
#include <functional>
#include <string>

namespace sonaric {

// What a download is doing; `completedFiles`/`totalFiles` belong to `downloading`, `modelName`
// to `compiling`.
struct DownloadPhase {
    enum class Kind { downloading, compiling, listing };

    Kind kind = Kind::listing;
    std::int64_t completedFiles = 0;
    std::int64_t totalFiles = 0;
    std::string modelName;

    static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
        return DownloadPhase{Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) {
        return DownloadPhase{Kind::compiling, 0, 0, std::move(modelName)};
    }
    static DownloadPhase listing() { return DownloadPhase{}; }

    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0.0;  // 0.0 to 1.0
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
};

// Called with each report, from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace sonaric
