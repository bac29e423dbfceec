#pragma once
// The form-option scorer: picks, among 2 to 32 short text options, the one that best fits a
// free-text context with one classifier model. Context and options reach the model as UTF-8 bytes
// shifted by one (0 means no byte); the model answers one logit and one probability per option slot,
// the scorer checks both strictly and recomputes the softmax over the given options.
//
//   auto scorer = sonaric::ZimS1FormsManager::load();                      // from the model hub
//   auto result = scorer->score("I'd like to pay by card", {"cash", "card", "cheque"});
//   // result.selectedIndex == 1, result.probabilities sums to 1
//
// A serial object: scoring calls on one manager run one after another; different managers are
// independent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/FormOptions/ZimS1FormsResult.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class ZimS1FormsManager {
public:
    static constexpr std::int64_t contextByteLimit = 224;
    static constexpr std::int64_t optionByteLimit = 96;
    static constexpr std::int64_t maximumOptions = 32;

    // Checks the model's interface: exactly the Int32 inputs "context_ids" [1, 224], "option_ids"
    // [1, 32, 96] and "option_mask" [1, 32], and Float32 outputs "logits" and "probabilities" of
    // [1, 32] (more outputs are allowed). Throws ZimS1FormsError::invalidModel with "Unexpected input
    // names" or "Unexpected shape or type for <name>".
    explicit ZimS1FormsManager(std::shared_ptr<coreml::MLModel> model);

    ZimS1FormsManager(const ZimS1FormsManager&) = delete;
    ZimS1FormsManager& operator=(const ZimS1FormsManager&) = delete;

    // Loads "zim_s1_forms_fp16_options32.mlmodelc" through the hub (downloading what is missing, with
    // the hub's load-with-recovery policy) under `cacheDirectory`, else defaultModelsRootDirectory().
    // Throws the hub's and the runtime's errors, or ZimS1FormsError::invalidModel.
    static std::shared_ptr<ZimS1FormsManager> load(
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        DownloadProgressHandler progressHandler = nullptr);
    // Loads a local ".mlmodelc" in place, or compiles a local ".mlpackage" first (from a private copy
    // with its symbolic links resolved when it holds any). The suffix is compared case-sensitively.
    // Throws ZimS1FormsError::invalidModel, or the file system's, compiler's or runtime's error.
    static std::shared_ptr<ZimS1FormsManager> loadFrom(
        const std::filesystem::path& file, coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    // The same for URL text: "file:///path" (percent-encoded) or a plain path. Any other scheme is
    // refused with invalidModel("A local file URL is required").
    static std::shared_ptr<ZimS1FormsManager> loadFromURL(
        std::string_view url, coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // Scores the options against the context. Throws CancellationError when the calling task is
    // cancelled, ZimS1FormsError::emptyContext / invalidOptionCount / emptyOption (checked in that
    // order, before the model runs), the runtime's prediction error unchanged, or
    // ZimS1FormsError::invalidOutput for outputs that break the rules; never a partial result.
    ZimS1FormsResult score(std::string_view context, const std::vector<std::string>& options);

private:
    std::shared_ptr<coreml::MLModel> model_;
    // Held for a whole scoring call: one prediction at a time on this manager.
    std::mutex mutex_;
};

}  // namespace sonaric
