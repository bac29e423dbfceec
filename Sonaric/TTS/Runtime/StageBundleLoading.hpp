#pragma once
// The one way the synthesis stores of the StyleTTS2, Prosel, Supertonic-3 and LuxTTS families load a
// compiled stage bundle from their repository folder: nothing at the path is the family's
// "model file not found" error, a bundle the model layer refuses is its "corrupted model" error
// carrying the underlying description, and every loaded bundle is logged as "Loaded <file>".

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric::SynthesisRuntime {

// True when anything (a bundle folder, a file, a link that resolves) is at the path.
bool bundleItemExists(const std::filesystem::path& path);

// `missing(fileName)` and `corrupted(fileName, description)` return the family's errors. A
// cancellation is not a corrupted bundle and passes through as it is.
template <typename Missing, typename Corrupted>
std::shared_ptr<coreml::MLModel> loadStageBundle(const std::filesystem::path& directory, const std::string& fileName,
                                                 coreml::MLComputeUnits computeUnits, const AppLogger& logger,
                                                 Missing&& missing, Corrupted&& corrupted) {
    const auto path = directory / fileName;
    if (!bundleItemExists(path)) throw missing(fileName);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<coreml::MLModel> model;
    try {
        model = coreml::MLModel::load(path, configuration);
    } catch (...) {
        auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw corrupted(fileName, platform::describing(error));
    }
    logger.info("Loaded " + fileName);
    return model;
}

}  // namespace sonaric::SynthesisRuntime
