#pragma once
// A loaded model: a compiled ML Program bundle (`X.mlmodelc`) run on the CPU, or a scripted backend.
//
// Loading reads the bundle directory, parses its program, maps its weights and prepares the chosen
// function (the configuration's `functionName`, else the bundle's default function) for execution;
// a directory that is not an ML Program bundle, a malformed program or weight file, or an operation
// the executor does not support fails the load with an error that names the file, the line and the
// operation. `compileModel` turns an `.mlpackage` into a compiled bundle.
//
// Predictions take a feature provider with the inputs (looked up by name, checked against the
// description; element types are converted as needed) and return the outputs in a dictionary
// provider. All prediction functions may be called from several threads at once on one model.
//
// Example:
//   auto model = coreml::MLModel::load("Joint.mlmodelc", {.computeUnits = coreml::MLComputeUnits::cpuOnly});
//   coreml::MLDictionaryFeatureProvider input({{"x", array}});
//   auto output = model->prediction(input);
//   auto y = output->multiArray("y");

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLArrayBatchProvider.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModelBackend.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

namespace coreml {

class MLModel : public std::enable_shared_from_this<MLModel> {
public:
    // Loads a compiled bundle directory.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                         const MLModelConfiguration& configuration = {});

    // The files that loading the compiled bundle at `url` reads and that are not there, relative to
    // the bundle: "model.mil" when its program cannot be read, else each weight file the program
    // names that is absent or shorter than the last record the program names in it. Empty when every
    // one is there (their contents are not checked): a test of an installed bundle that costs a read
    // of its program and of one record per weight file, not a load.
    static std::vector<std::string> missingBundleFiles(const std::filesystem::path& url);

    // A model over another backend (scripted models in tests).
    static std::shared_ptr<MLModel> make(MLModelDescription description, MLModelConfiguration configuration,
                                         std::shared_ptr<MLModelBackend> backend);

    // Compiles an `.mlpackage` into a new compiled bundle in a fresh temporary directory and returns
    // the bundle's path ("<temporary>/<name>.mlmodelc"); the caller moves or removes it. A compiled
    // bundle is returned unchanged.
    static std::filesystem::path compileModel(const std::filesystem::path& url);
    // Compiles into `destination` (which must not exist yet).
    static std::filesystem::path compileModel(const std::filesystem::path& url,
                                              const std::filesystem::path& destination);

    const MLModelDescription& modelDescription() const noexcept { return description_; }
    const MLModelConfiguration& configuration() const noexcept { return configuration_; }
    // The bundle the model was loaded from, if any.
    const std::optional<std::filesystem::path>& url() const noexcept { return url_; }

    std::shared_ptr<MLDictionaryFeatureProvider> prediction(const MLFeatureProvider& input,
                                                            const MLPredictionOptions& options = {}) const;
    // A prediction that reads and updates `state`.
    std::shared_ptr<MLDictionaryFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                            const MLPredictionOptions& options = {}) const;
    // One prediction per provider of the batch, in order.
    std::shared_ptr<MLArrayBatchProvider> predictions(const MLBatchProvider& inputs,
                                                      const MLPredictionOptions& options = {}) const;

    // Asynchronous forms: the prediction runs in a task of its own (a child of the calling task, so
    // cancelling the caller before it starts makes it end with CancellationError; a prediction that
    // has started always completes). The inputs, options and state are shared with the task.
    platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>> predictionAsync(
        std::shared_ptr<const MLFeatureProvider> input,
        std::shared_ptr<const MLPredictionOptions> options = nullptr) const;
    platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>> predictionAsync(
        std::shared_ptr<const MLFeatureProvider> input, std::shared_ptr<MLState> state,
        std::shared_ptr<const MLPredictionOptions> options = nullptr) const;

    // Makes the working memory of `callers` predictions running side by side (threads that will each
    // predict at once, such as a pool of workers) now rather than in the first prediction of each.
    // Results do not change; memory is what those predictions would have made and kept anyway. Never
    // throws: what cannot be made now is left to the predictions.
    void prepareConcurrentPredictions(std::size_t callers) const noexcept;

    // A new state with zero-filled buffers for the model's state features.
    std::shared_ptr<MLState> makeState() const;

    MLModel(MLModelDescription description, MLModelConfiguration configuration, std::shared_ptr<MLModelBackend> backend,
            std::optional<std::filesystem::path> url);

private:
    std::shared_ptr<MLDictionaryFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                                         const MLPredictionOptions& options) const;

    MLModelDescription description_;
    MLModelConfiguration configuration_;
    std::shared_ptr<MLModelBackend> backend_;
    std::optional<std::filesystem::path> url_;
};

}  // namespace coreml
