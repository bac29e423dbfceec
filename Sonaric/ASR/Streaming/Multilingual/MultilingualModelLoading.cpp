// Loading a multilingual variant folder: per-model compute units from the environment, the compile
// cache beside packages, the load sequence that fixes the decode layout, the warm-up, and the
// forced-prefix seed of the predictor.

#include <unistd.h>
#include <atomic>
#include <map>
#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using MultilingualDecodeSupport::int32Array;
using MultilingualDecodeSupport::outputArray;
using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// Fixed widths of the shipped step models' predictor output and projected frames.
constexpr std::int64_t stepWidth = 640;

// Any error while checking, such as a folder that cannot be read, counts as absence here instead
// of throwing, so callers treat an unreadable path like a missing one.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// "<stem>.mlmodelc" or "<stem>.mlpackage" present in the folder.
bool present(const fs::path& directory, std::string_view stem) {
    // The bundle form is checked first, but either form is enough for the stem to count as
    // present.
    return fileExists(directory / (std::string(stem) + ".mlmodelc")) ||
           fileExists(directory / (std::string(stem) + ".mlpackage"));
}

// Builds a Float32 array of the given shape for warm-up inputs; no caller reads its values back.
std::shared_ptr<MLMultiArray> floatZeros(std::vector<std::int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
}

// A prediction whose answer and failure do not matter.
void warm(const std::shared_ptr<coreml::MLModel>& model, const Inputs& inputs,
          const coreml::MLPredictionOptions& options = {}) {
    // Every exception is swallowed, so a model that fails its warm-up never stops the remaining
    // warm-ups or the load that called them.
    try {
        model->prediction(coreml::MLDictionaryFeatureProvider(inputs), options);
    } catch (...) {
    }
}

// This counter is process-wide and is used together with the process id in staging folder names.
// Two compiles of the same bundle, from two threads or two processes, therefore never share a
// folder. The first name gets suffix 0.
std::atomic<std::uint64_t> stagingCounter{0};

}  // namespace

// With the variable unset, base comes back unchanged. Values are matched without regard to ASCII
// case: "cpu_and_ne" becomes "CPU_AND_NE" and selects cpuAndNeuralEngine. An unrecognised value
// logs a warning and also returns base. A recognised value yields a freshly constructed
// configuration with only computeUnits set, so no other setting of base is carried into it.
coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitsConfiguration(
    std::string_view environmentKey, const coreml::MLModelConfiguration& base, const AppLogger& logger) {
    const auto value = platform::ProcessInfo::environmentValue(environmentKey);
    if (!value) return base;
    std::string upper = *value;
    // Only ASCII letters are raised; any other byte is left as it is.
    for (auto& character : upper) {
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    std::optional<coreml::MLComputeUnits> units;
    // These tests are independent, but the accepted strings are distinct, so at most one of them
    // assigns units.
    if (upper == "CPU" || upper == "CPU_ONLY") units = coreml::MLComputeUnits::cpuOnly;
    if (upper == "CPU_AND_GPU") units = coreml::MLComputeUnits::cpuAndGPU;
    if (upper == "ALL") units = coreml::MLComputeUnits::all;
    if (upper == "CPU_AND_NE") units = coreml::MLComputeUnits::cpuAndNeuralEngine;
    if (!units) {
        logger.warning("Unknown value for " + std::string(environmentKey) + ": " + upper + "; ignoring");
        return base;
    }
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    // The log shows the enum's integer value, not its name.
    logger.info(std::string(environmentKey) + "=" + upper + " \u2192 MLComputeUnits." +
                std::to_string(static_cast<std::int64_t>(*units)));
    return configuration;
}

// The lookup runs in this order: compiledName, then packageName (missing means throw), then "<stem
// of compiledName>.mlmodelc", and only then a compile. For "decoder.mlmodelc" and
// "decoder.mlpackage", the target is decoder.mlmodelc again.
fs::path StreamingNemotronMultilingualAsrManager::loadOrCompileModel(std::string_view compiledName,
                                                                     std::string_view packageName,
                                                                     const fs::path& directory) {
    const fs::path compiled = directory / compiledName;
    if (fileExists(compiled)) return compiled;
    const fs::path package = directory / packageName;
    if (!fileExists(package)) {
        throw ASRError::processingFailed("Could not find " + std::string(compiledName) + " or " +
                                         std::string(packageName) + " in " + directory.string());
    }
    const fs::path target = directory / (fs::path(compiledName).stem().string() + ".mlmodelc");
    // When compiledName already ends in .mlmodelc, target is the same path as compiled. This
    // recheck then catches a bundle another loader published since the first check.
    if (fileExists(target)) return target;
    logger_.info("Compiling " + std::string(packageName) + " to .mlmodelc (first run only)...");

    // Compiled into a staging folder of our own inside the directory and published by one rename, so
    // that no reader ever sees half a bundle and a bundle another loader published is never removed.
    const fs::path staging = directory / ("." + target.filename().string() + ".staging-" + std::to_string(::getpid()) +
                                          "-" + std::to_string(stagingCounter++));
    std::error_code error;
    // create_directory returns false both on an error and when the folder already exists. Either
    // way, the package is compiled to the location compileModel chooses, and that uncached path is
    // returned.
    if (!fs::create_directory(staging, error)) {
        const auto temporary = coreml::MLModel::compileModel(package);
        logger_.warning("Could not cache compiled model next to .mlpackage (" +
                        (error ? error.message() : std::string("the staging folder exists")) + "); using temp path.");
        return temporary;
    }
    const fs::path bundle = staging / target.filename();
    try {
        // A failed compile removes the whole staging folder before the exception propagates, so no
        // partial bundle is left behind.
        coreml::MLModel::compileModel(package, bundle);
    } catch (...) {
        fs::remove_all(staging, error);
        throw;
    }
    // The staging folder sits inside directory, so this rename stays on one filesystem. On POSIX,
    // renaming a folder onto an existing non-empty folder fails, which is how a bundle published
    // first by another loader surfaces here.
    fs::rename(bundle, target, error);
    if (!error) {
        fs::remove_all(staging, error);
        return target;
    }
    // The presence of model.mil is taken as the sign that the existing target is a complete
    // bundle.
    if (fileExists(target / "model.mil")) {  // another loader published first: theirs is as good
        fs::remove_all(staging, error);
        return target;
    }
    logger_.warning("Could not cache compiled model next to .mlpackage (" + error.message() + "); using temp path.");
    // The staging folder is kept, because the returned bundle lives inside it and must stay
    // loadable.
    return bundle;
}

// Takes no lock itself. It resets the model set, the prediction options and the reusable buffers
// named here to empty.
void StreamingNemotronMultilingualAsrManager::clearModelsLocked() {
    models_ = Models{};
    encoderState_ = nullptr;
    encoderPredictionOptions_ = decoderPredictionOptions_ = jointPredictionOptions_ = nullptr;
    decoderJointPredictionOptions_ = decoderJointArgmaxPredictionOptions_ = nullptr;
    decoderJointNoEncProjPredictionOptions_ = jointNoEncProjBatchedPredictionOptions_ = nullptr;
    encoderStepBuf_ = encoderProjStepBuf_ = encProjReusable_ = encProjBatchReusable_ = nullptr;
    tokenInputBuf_ = tokenLenBuf_ = nullptr;
}

// stepMutex_ is held for the whole load, including warm-up, so no chunk step runs against a
// half-installed set. mutex_ is taken only for short reads and writes.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard step(stepMutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    coreml::MLModelConfiguration base;
    {
        std::lock_guard lock(mutex_);
        // The folder is recorded before anything can fail. loadDecoderJointForVocabulary later
        // finds decoder_joint through it.
        modelDirectory_ = directory;
        base = mlConfiguration_;
    }
    const fs::path metadata = directory / "metadata.json";
    if (!fileExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    // A missing metadata.json throws before any model is touched.
    auto config = NemotronMultilingualStreamingConfig::read(metadata);
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) +
                 "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // Everything a load decides is loaded here and installed at once at the end; a failure leaves the
    // manager as it was, apart from the folder it names.
    Models models;
    const auto load = [&](std::string_view stem, const coreml::MLModelConfiguration& configuration) {
        const auto url =
            loadOrCompileModel(std::string(stem) + ".mlmodelc", std::string(stem) + ".mlpackage", directory);
        return coreml::MLModel::load(url, configuration);
    };
    // The encoder is the one required model: load throws when neither its bundle nor its package
    // exists, and that ends the whole load.
    models.encoder = load("encoder", computeUnitsConfiguration("SONARIC_ENCODER_CU", base, logger_));
    // The stateful check only logs here; the set of models loaded does not depend on it.
    if (platform::ProcessInfo::isOperatingSystemAtLeast(15) &&
        !models.encoder->modelDescription().stateDescriptions().empty()) {
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    if (present(directory, "decoder")) {
        models.decoder = load("decoder", computeUnitsConfiguration("SONARIC_DECODER_CU", base, logger_));
    }
    if (present(directory, "joint")) {
        models.joint = load("joint", computeUnitsConfiguration("SONARIC_JOINT_CU", base, logger_));
    }
    // The fused model is chosen by precedence: decoder_joint_argmax first, then
    // decoder_joint_noencproj, then decoder_joint. At most one of the three is loaded.
    if (present(directory, "decoder_joint_argmax")) {
        models.decoderJointArgmax =
            load("decoder_joint_argmax", computeUnitsConfiguration("SONARIC_DECODERJOINT_CU", base, logger_));
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    if (!models.decoderJointArgmax && present(directory, "decoder_joint_noencproj")) {
        // Unlike the others, the two fallback fused models take base directly, with no environment
        // override of compute units.
        models.decoderJointNoEncProj = load("decoder_joint_noencproj", base);
        logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    }
    if (!models.decoderJointArgmax && !models.decoderJointNoEncProj && present(directory, "decoder_joint")) {
        models.decoderJoint = load("decoder_joint", base);
        logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    if (present(directory, "joint_noencproj_batched")) {
        models.jointNoEncProjBatched =
            load("joint_noencproj_batched", computeUnitsConfiguration("SONARIC_JOINT_BATCHED_CU", base, logger_));
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }

    // The speculative-window report; the chunk step reads the switch again at every chunk.
    const auto switchValue = platform::ProcessInfo::environmentValue("SONARIC_ENABLE_SMART_SPECULATIVE");
    // The path is off only when the variable is set and the helper reports it disabled; an unset
    // variable leaves it on by default.
    const bool switchedOff = switchValue && !MultilingualEnvironment::smartSpeculativeEnabled();
    if (switchedOff) {
        logger_.info("Smart-spec: explicitly disabled via SONARIC_ENABLE_SMART_SPECULATIVE=" + *switchValue);
    } else if (!models.jointNoEncProjBatched) {
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // Missing assets are logged as a warning when the variable was set explicitly, and as info
        // otherwise.
        if (switchValue) {
            logger_.warning(line);
        } else {
            logger_.info(line);
        }
    }

    auto tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", config.langTagTokenIds);
    // chunkMs is copied out because config is moved into installModels on the next line.
    const std::int64_t chunkMs = config.chunkMs;
    installModels(std::move(models), std::move(config), std::move(tokenizer));
    // Pending custom vocabulary is applied only after installation, so it works against the new
    // models and tokenizer.
    applyPendingCustomVocabulary();
    {
        std::lock_guard lock(mutex_);
        if (models_.jointNoEncProjBatched && !switchedOff) {
            logger_.info(
                "Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
        }
    }
    // Warm-up runs while stepMutex_ is still held and reads its own snapshot of the installed
    // state.
    warmUpModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(chunkMs) + "ms chunks).");
}

// Returns at once if decoder_joint is already loaded or no folder has been recorded. It uses
// mlConfiguration_ with no per-model environment override. A failure to find, compile or load the
// model is only logged, and the current model set stays as it was.
void StreamingNemotronMultilingualAsrManager::loadDecoderJointForVocabulary() {
    std::lock_guard step(stepMutex_);
    fs::path directory;
    coreml::MLModelConfiguration configuration;
    {
        std::lock_guard lock(mutex_);
        if (models_.decoderJoint || !modelDirectory_) return;
        directory = *modelDirectory_;
        configuration = mlConfiguration_;
    }
    if (!present(directory, "decoder_joint")) return;
    try {
        const auto url = loadOrCompileModel("decoder_joint.mlmodelc", "decoder_joint.mlpackage", directory);
        auto model = coreml::MLModel::load(url, configuration);
        // The options are built before the lock is taken, so the model and its options are
        // installed together under mutex_.
        auto options = makePredictionOptionsWithOutputBackings(model);
        {
            std::lock_guard lock(mutex_);
            models_.decoderJoint = std::move(model);
            decoderJointPredictionOptions_ = std::move(options);
        }
        logger_.info(
            "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so biased "
            "decoding uses B1");
    } catch (...) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + directory.string() + ": " +
                        platform::localizedDescription(std::current_exception()));
    }
}

// The models and state arrays are copied under mutex_, and all predictions run outside it. Without
// an encoder and all five cache and state arrays, the function returns silently, without the
// completion log.
void StreamingNemotronMultilingualAsrManager::warmUpModels() {
    Models m;
    Array cacheChannel, cacheTime, cacheLen, h, c;
    Options batchedOptions;
    NemotronMultilingualStreamingConfig config;
    std::int32_t promptId = 0;
    std::int64_t window = 0;
    {
        std::lock_guard lock(mutex_);
        m = models_;
        cacheChannel = cacheChannel_;
        cacheTime = cacheTime_;
        cacheLen = cacheLen_;
        h = hState_;
        c = cState_;
        batchedOptions = jointNoEncProjBatchedPredictionOptions_;
        config = config_;
        promptId = currentPromptId_;
        window = jointNoEncProjBatchedK_;
    }
    if (!m.encoder || !cacheChannel || !cacheTime || !cacheLen || !h || !c) return;
    try {
        // The encoder is warmed with a full window: mel_length equals totalMelFrames, and the
        // current prompt id is used. This try also covers exceptions from building the inputs.
        warm(m.encoder, {{"mel", floatZeros({1, config.melFeatures, config.totalMelFrames})},
                         {"mel_length", int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames))},
                         {"cache_channel", cacheChannel},
                         {"cache_time", cacheTime},
                         {"cache_len", cacheLen},
                         {"prompt_id", int32Array({1}, promptId)}});
    } catch (...) {
    }
    Array token, tokenLength, frame;
    try {
        // If the token or frame inputs cannot be built, the decode warm-ups are skipped, and so is
        // the completion log.
        token = int32Array({1, 1}, static_cast<std::int32_t>(config.blankIdx));
        tokenLength = int32Array({1}, 1);
        frame = floatZeros({1, config.encoderDim, 1});
    } catch (...) {
        return;
    }
    const Inputs step{{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", frame}};
    // Only one decode path is warmed, in the same precedence the load uses.
    if (m.decoderJointArgmax) {
        warm(m.decoderJointArgmax, step);
    } else if (m.decoderJoint) {
        warm(m.decoderJoint, step);
    } else if (m.decoder && m.joint) {
        // For the bare pair, the joint gets a stepWidth-wide decoder input, matching the predictor
        // output width the step models produce.
        warm(m.decoder, {{"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}});
        try {
            warm(m.joint, {{"encoder", frame}, {"decoder", floatZeros({1, stepWidth, 1})}});
        } catch (...) {
        }
    }
    if (m.jointNoEncProjBatched) {
        try {
            // The batched joint is warmed with window projected frames of stepWidth each. It uses
            // its own prediction options when those exist.
            warm(m.jointNoEncProjBatched,
                 {{"encoder_proj", floatZeros({1, window, stepWidth})}, {"decoder", floatZeros({1, stepWidth, 1})}},
                 batchedOptions ? *batchedOptions : coreml::MLPredictionOptions());
        } catch (...) {
        }
    }
    logger_.info("Model warm-up complete");
}

// Runs only when the forced prefix is on, a language is set, and the tokenizer, the bare decoder
// and both LSTM states exist. It feeds the language's tag token through the decoder once, and its
// h_out and c_out become the new state. An exception from the prediction is not caught and reaches
// the caller.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefix() {
    std::lock_guard step(stepMutex_);
    std::string language;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Model decoder;
    Array h, c;
    {
        std::lock_guard lock(mutex_);
        if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !models_.decoder || !hState_ || !cState_)
            return;
        language = *currentLanguageCode_;
        tokenizer = tokenizer_;
        decoder = models_.decoder;
        h = hState_;
        c = cState_;
    }
    // A language with no tag token leaves every piece of state untouched.
    const auto tag = tokenizer->langTagTokenId(language);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + language + "; skipping seed");
        return;
    }
    const auto tagId = static_cast<std::int32_t>(*tag);  // tag ids are checked to 32 bits on reading
    const auto answer = decoder->prediction(
        coreml::MLDictionaryFeatureProvider(Inputs{
            {"token", int32Array({1, 1}, tagId)}, {"token_length", int32Array({1}, 1)}, {"h_in", h}, {"c_in", c}}),
        coreml::MLPredictionOptions());
    auto hOut = outputArray(*answer, "h_out");
    auto cOut = outputArray(*answer, "c_out");
    // When either output is missing, the state stays as it was before the call.
    if (!hOut || !cOut) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        hState_ = std::move(hOut);
        cState_ = std::move(cOut);
        // Recording the tag as the last token lets the next decode step continue after it. The
        // detected language is set only if none was recorded before.
        lastToken_ = tagId;
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) + " for " + language);
}

}  // namespace sonaric
