#pragma once
// The English neural grapheme-to-phoneme model (the "BART G2P"): an encoder-decoder network that
// turns one word no lexicon knows into phoneme tokens, decoded greedily on the CPU. Its files lie in
// TtsCacheDirectory::ensure()/Models/kokoro: "g2p_vocab.json", "G2PEncoder.mlmodelc" and
// "G2PDecoder.mlmodelc".
//
// A serial object: one load, or one word's whole encoding and decoding, runs at a time under the
// object's lock (the predictions are compute, not waits), so concurrent callers queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/FrontEnd/G2PDecoding.hpp"

namespace sonaric {

class G2PModel {
public:
    class G2PModelError : public ErrorEnumeration<G2PModelError> {
    public:
        enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        // "Failed to load G2P g2p_vocab.json: <message>"
        static G2PModelError vocabLoadFailed(std::string message);
        // "Failed to load G2P CoreML model: <message>"
        static G2PModelError modelLoadFailed(std::string message);
        // "G2P encoder prediction failed."
        static G2PModelError encoderPredictionFailed();
        // "G2P decoder prediction failed."
        static G2PModelError decoderPredictionFailed();

        Case errorCase() const noexcept { return case_; }
        const std::string& message() const noexcept { return message_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&> payload() const noexcept { return {message_}; }

    private:
        G2PModelError(Case c, std::string description, std::string message);
        Case case_;
        std::string message_;
    };

    // How a network is loaded: MLModel::load by default; tests hand in scripted models.
    using ModelLoader = g2p::ModelLoader;

    static constexpr int maxDecodeSteps = 64;

    // The process-wide instance, made on first use.
    static G2PModel& shared();

    explicit G2PModel(ModelLoader loader = {});

    // Loads the vocabulary and both networks unless all are loaded. The vocabulary is stored before
    // the networks are looked for, and a missing or failing network makes the next call load it all
    // again. Throws G2PModelError (a missing file, a vocabulary of the wrong shape, including an id
    // that does not fit 32 bits) and the platform's errors (reading, JSON syntax, model loading).
    void ensureModelsLoaded();

    // The word's phoneme tokens, or nothing when decoding yields no usable id. A failed load with
    // "CI" in the environment logs a warning and gives nothing instead of throwing. Throws
    // encoderPredictionFailed / decoderPredictionFailed for failed predictions or unusable outputs
    // (a missing array, logits without dimensions or with fewer rows than the sequence).
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

private:
    void loadLocked();
    std::optional<std::vector<std::string>> decodeLocked(const std::string& word);

    std::mutex mutex_;
    AppLogger logger_{"com.sonaric.tts", "G2PModel"};
    ModelLoader loader_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;  // one NFC character -> id
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

const char* caseName(G2PModel::G2PModelError::Case c) noexcept;

}  // namespace sonaric
