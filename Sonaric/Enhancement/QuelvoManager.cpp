/*
 * Builds the manager's model in one of three ways (through the hub's loader, from a bundle in a
 * caller's folder, or as handed in) and runs every signal through a fresh QuelvoStream per call.
 * The span overload calls enhance and then flush on that stream and joins the two results. The
 * microphone-only and file overloads only shape their inputs for that call.
 */
#include "Sonaric/Enhancement/QuelvoManager.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Enhancement/QuelvoError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric {

QuelvoManager::QuelvoManager(QuelvoConfig config, DownloadProgressHandler progressHandler) : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    const std::string name = ModelNames::QUELVO::modelFile(config_.variant, config_.chunk);
    const std::string key = ModelNames::QUELVO::variantKey(config_.variant, config_.chunk);
    // The hub applies the load-with-recovery policy itself: at most one deletion of <models>/quelvo
    // and one retry.
    auto loaded = ModelHub::loadModels(Repo::quelvo, {name}, defaultModelsRootDirectory(), config_.computeUnits, key,
                                       DownloadConfig::defaultConfig(), progressHandler);
    // loadModels answers with a map keyed by file name; a missing entry and a null model are the
    // same failure here.
    const auto found = loaded.find(name);
    if (found == loaded.end() || found->second == nullptr)
        throw QuelvoError::modelLoadingFailed(name + " missing after download");
    model_ = found->second;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("QUELVO " + std::string(rawValue(config_.variant)) + "/" + std::string(rawValue(config_.chunk)) +
                 " loaded in " + platform::NumberText::fixed(elapsed, 2) + "s");
}

QuelvoManager::QuelvoManager(QuelvoConfig config, const std::filesystem::path& modelDirectory) : config_(config) {
    const auto url = modelDirectory / ModelNames::QUELVO::modelFile(config_.variant, config_.chunk);
    // Any exception from building the configuration or loading the bundle is rewrapped. The
    // runtime's description survives in the message, but the original exception type does not.
    try {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = config_.computeUnits;
        model_ = coreml::MLModel::load(url, configuration);
    } catch (...) {
        throw QuelvoError::modelLoadingFailed(url.string() + ": " +
                                              platform::localizedDescription(std::current_exception()));
    }
}

// The model is not validated here; QuelvoStream's constructor checks its inputs and states when
// makeStream runs.
QuelvoManager::QuelvoManager(QuelvoConfig config, std::shared_ptr<coreml::MLModel> model)
    : config_(config), model_(std::move(model)) {}

std::shared_ptr<QuelvoStream> QuelvoManager::makeStream() const {
    if (!model_) throw QuelvoError::notInitialized();
    // QuelvoStream's constructor rejects a model whose "mic" input does not hold exactly this many
    // elements.
    return std::make_shared<QuelvoStream>(model_, samplesPerCall(config_.chunk));
}

std::vector<float> QuelvoManager::process(std::span<const float> mic, std::span<const float> reference) {
    if (!model_) throw QuelvoError::notInitialized();
    // A stream per call keeps the pending buffers and recurrent state of concurrent calls apart;
    // only model_ is shared.
    const auto stream = makeStream();
    std::vector<float> out = stream->enhance(mic, reference);
    // flush returns the samples held back by the model's 256-sample lag, which brings the joined
    // result up to the length of `mic`.
    const std::vector<float> tail = stream->flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> QuelvoManager::process(std::span<const float> mic) {
    // Zeros of the same length satisfy the stream's equal-length check.
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence);
}

std::vector<float> QuelvoManager::process(const std::filesystem::path& micURL,
                                          const std::optional<std::filesystem::path>& referenceURL) {
    const std::vector<float> mic = audioConverter_.resampleAudioFile(micURL);
    std::vector<float> reference;
    if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
    // This cuts a longer reference or pads a shorter or absent one with zeros, so enhance's length
    // check always passes.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference);
}

}  // namespace sonaric
