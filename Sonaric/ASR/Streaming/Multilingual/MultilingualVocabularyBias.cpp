// The manager's side of the custom-vocabulary bias: storing and applying terms, the logits-producing
// step model a bias needs, and the biased choice over a logits vector.

#include <cstdio>
#include <limits>
#include <map>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecodeSupport.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

// The terms are stored first and the bias is rebuilt from them. An empty list removes the bias.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    std::lock_guard step(stepMutex_);
    {
        std::lock_guard lock(mutex_);
        vocabularyTerms_ = std::move(terms);
    }
    applyPendingCustomVocabulary();
}

std::vector<CustomVocabularyTerm> StreamingNemotronMultilingualAsrManager::vocabularyTerms() const {
    std::lock_guard lock(mutex_);
    return vocabularyTerms_;
}

std::shared_ptr<NemotronVocabularyBias> StreamingNemotronMultilingualAsrManager::vocabularyBias() const {
    std::lock_guard lock(mutex_);
    return vocabularyBias_;
}

// The bias is cleared when there are no terms or no tokenizer. A merged logits model is needed
// only when the fused-argmax asset is the sole step model, because the argmax asset yields no
// logits to bias.
void StreamingNemotronMultilingualAsrManager::applyPendingCustomVocabulary() {
    std::lock_guard step(stepMutex_);
    std::vector<CustomVocabularyTerm> terms;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    bool needsMergedModel = false;
    {
        std::lock_guard lock(mutex_);
        if (vocabularyTerms_.empty() || !tokenizer_) {
            vocabularyBias_ = nullptr;
            return;
        }
        terms = vocabularyTerms_;
        tokenizer = tokenizer_;
        needsMergedModel = !models_.decoderJointNoEncProj && models_.decoderJointArgmax && !models_.decoderJoint &&
                           !(models_.decoder && models_.joint);
    }
    if (needsMergedModel) {
        loadDecoderJointForVocabulary();
        std::lock_guard lock(mutex_);
        if (!models_.decoderJoint) {
            vocabularyBias_ = nullptr;
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }

    // Heavy terms are only counted here, for the warning. The terms themselves are passed to make
    // unchanged.
    std::size_t heavy = 0;
    for (const auto& term : terms) {
        if (term.weight && *term.weight > NemotronVocabularyBias::maximumWeight) ++heavy;
    }
    if (heavy > 0) {
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                        platform::NumberText::description(NemotronVocabularyBias::maximumWeight) + " use the " +
                        platform::NumberText::description(NemotronVocabularyBias::defaultBoost) +
                        " default instead (a weight that large is a CTC rescoring value, not a per-token "
                        "logit bonus)");
    }

    std::int64_t vocabSize = 0;
    {
        std::lock_guard lock(mutex_);
        vocabSize = config_.vocabSize;
    }
    std::map<std::int64_t, std::string> vocabulary;
    // The vocabulary holds ids 0 through vocabSize-1, and an id whose raw piece is missing is left
    // out of the map.
    for (std::int64_t id = 0; id < vocabSize; ++id) {
        if (auto piece = tokenizer->rawToken(id)) vocabulary.emplace(id, std::move(*piece));
    }
    auto bias = NemotronVocabularyBias::make(terms, vocabulary, NemotronVocabularyBias::defaultBoost);
    bool argmaxOnly = false;
    {
        std::lock_guard lock(mutex_);
        // make yields nothing when no term is usable, and the bias is then cleared.
        vocabularyBias_ = bias ? std::make_shared<NemotronVocabularyBias>(std::move(*bias)) : nullptr;
        argmaxOnly = !models_.decoderJointNoEncProj && models_.decoderJointArgmax;
    }
    if (!bias) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (argmaxOnly) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

// Returns nullopt when the unbiased maximum cannot be found, and returns it unchanged when no bias
// is set. Contiguous float32 logits are read through a direct pointer; anything else is read
// element by element through get.
std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::biasedArgmax(const coreml::MLMultiArray& logits) {
    const auto unbiased = MultilingualDecodeSupport::firstMaximumIndex(logits);
    if (!unbiased) return std::nullopt;
    std::shared_ptr<NemotronVocabularyBias> bias;
    {
        std::lock_guard lock(mutex_);
        bias = vocabularyBias_;
    }
    if (!bias) return unbiased;
    const float* contiguous = logits.isContiguous() && logits.dataType() == coreml::MLMultiArrayDataType::Float32
                                  ? static_cast<const float*>(logits.dataPointer())
                                  : nullptr;
    const auto value = [&](std::int64_t i) { return contiguous ? contiguous[i] : logits.get(i).floatValue(); };
    const std::int64_t choice = bias->choose(*unbiased, logits.count(), value);
    if (choice != *unbiased) logBiasFlip(*unbiased, choice, value(*unbiased), value(choice));
    return choice;
}

// Flip logging is off unless the environment enables it. Each line goes straight to stderr, with
// blank shown as "<blank>" on the from side and "?" for any id the tokenizer cannot name.
void StreamingNemotronMultilingualAsrManager::logBiasFlip(std::int64_t from, std::int64_t to, float fromLogit,
                                                          float toLogit) const {
    if (!MultilingualEnvironment::biasLogEnabled()) return;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::int64_t blank = 0;
    {
        std::lock_guard lock(mutex_);
        tokenizer = tokenizer_;
        blank = config_.blankIdx;
    }
    const auto piece = [&](std::int64_t id) {
        auto raw = tokenizer ? tokenizer->rawToken(id) : std::nullopt;
        return raw ? std::move(*raw) : std::string("?");
    };
    const std::string line = "bias-flip: '" + (from == blank ? std::string("<blank>") : piece(from)) + "'(" +
                             platform::NumberText::description(fromLogit) + ") -> '" + piece(to) + "'(" +
                             platform::NumberText::description(toLogit) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace sonaric
