/*
 * Wraps a BERT-style tokenizer and the g2pW polyphone model. load reads a vocabulary file whose
 * line numbers are the token ids, and the constructor resolves the four special tokens or throws.
 * encode builds fixed-length inputs: [CLS], one id per character up to maxLength - 2, [SEP], then
 * padding, and it records the token index of each character. disambiguate encodes the whole text
 * once, then runs the model once per target character. For each one it takes the catalog's
 * candidate with the highest logit and returns its bopomofo, keyed by the character's position.
 * Errors are enumerations carrying a case name and a payload.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

// The real vocabulary is about 100 KB; a downloaded file is read whole, so its size is bounded.
constexpr std::size_t kMaximumG2pwModelBytes = 64u << 20;

}  // namespace

// ---- Tokenizer

MandarinBertTokenizer::LoadError::LoadError(Case c, std::string description, std::string payload)
    : ErrorEnumeration(std::move(description)), case_(c), payload_(std::move(payload)) {}

// The payload is the missing token itself.
MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    std::string description = "BERT vocab is missing required special token '" + token + "'";
    return LoadError(Case::missingSpecialToken, std::move(description), std::move(token));
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(std::filesystem::path file) {
    return LoadError(Case::emptyVocab, "BERT vocab at " + file.string() + " is empty", file.string());
}

std::string MandarinBertTokenizer::LoadError::describing() const {
    static constexpr std::array names{"missingSpecialToken", "emptyVocab"};
    // Ties the name list to the enum, so a case added without a name fails to compile.
    static_assert(names.size() == static_cast<std::size_t>(Case::emptyVocab) + 1);
    return describeCase(nameOfCase(names, case_), {quotedPayload(payload_)});
}

// Resolves [CLS], [SEP], [PAD] and [UNK] in that order; the first one missing throws.
MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab) : vocab_(std::move(vocab)) {
    const auto id = [&](std::string_view token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(std::string(token));
        return found->second;
    };
    clsId_ = id("[CLS]");
    sepId_ = id("[SEP]");
    padId_ = id("[PAD]");
    unkId_ = id("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    // The read is bounded by the size limit, and a file of zero bytes is reported as an empty
    // vocabulary.
    const std::string text = platform::FileIO::readUTF8File(vocabURL, kMaximumG2pwModelBytes);
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);
    Vocab vocab;
    std::size_t at = 0;
    // Splits on '\n' and strips a trailing '\r'. The piece after the last line feed is skipped
    // only when it is empty, so "a\nb\n" gives a = 0 and b = 1.
    for (std::int64_t line = 0;; ++line) {
        const std::size_t end = text.find('\n', at);
        std::string_view token = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
        if (!token.empty() && token.back() == '\r') token.remove_suffix(1);
        const bool last = end == std::string::npos;
        if (!(last && token.empty())) {
            // Ids must fit in Int32, the tensor element type.
            if (line > std::numeric_limits<std::int32_t>::max())
                throw std::length_error("BERT vocab has more lines than Int32 ids");
            // Ids are line numbers: a repeated token takes its last line's.
            vocab.insert_or_assign(std::string(token), static_cast<std::int32_t>(line));
        }
        if (last) break;
        at = end + 1;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string_view>& chars,
                                                             std::int64_t maxLength) const {
    // Two slots are needed for [CLS] and [SEP].
    if (maxLength < 2) throw std::invalid_argument("BERT encoding needs a maximum length of at least 2");
    // Characters beyond maxLength - 2 get no token. With maxLength 8 and 10 characters, 6 are
    // kept, the ids fill all 8 slots with no padding, and character k sits at token k + 1.
    const std::size_t kept = std::min(chars.size(), static_cast<std::size_t>(maxLength - 2));
    const auto length = static_cast<std::size_t>(maxLength);
    Encoded out;
    out.inputIds.reserve(length);
    out.tokenPositionForChar.reserve(kept);
    out.inputIds.push_back(clsId_);
    for (std::size_t k = 0; k < kept; ++k) {
        out.tokenPositionForChar.push_back(static_cast<std::int64_t>(out.inputIds.size()));
        // The whole character, exactly: no case folding, no sub-word pieces.
        const auto found = vocab_.find(chars[k]);
        out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    out.inputIds.push_back(sepId_);
    // The mask is 1 over [CLS], the characters and [SEP], and 0 over the padding added next.
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId_);
    out.attentionMask.resize(length, 0);
    // All token type ids are 0, since there is a single segment.
    out.tokenTypeIds.assign(length, 0);
    return out;
}

// ---- Model

MandarinG2pwModel::InferenceError::InferenceError(Case c, std::string description, std::string payload)
    : ErrorEnumeration(std::move(description)), case_(c), payload_(std::move(payload)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    std::string description = "g2pW model output '" + name + "' is missing";
    return InferenceError(Case::missingOutput, std::move(description), std::move(name));
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string detail) {
    std::string description = "g2pW shape mismatch: " + detail;
    return InferenceError(Case::shapeMismatch, std::move(description), std::move(detail));
}

std::string MandarinG2pwModel::InferenceError::describing() const {
    static constexpr std::array names{"missingOutput", "shapeMismatch"};
    static_assert(names.size() == static_cast<std::size_t>(Case::shapeMismatch) + 1);
    return describeCase(nameOfCase(names, case_), {quotedPayload(payload_)});
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {
    // A null model is rejected at construction, so logits() can dereference it.
    if (!model_) throw std::invalid_argument("g2pW model is null");
}

namespace {

// The product of the shape must equal the element count; for example, {1, length} needs exactly
// length ids.
SynthesisRuntime::ArrayPtr int32Tensor(std::span<const std::int32_t> values, std::vector<std::int64_t> shape) {
    std::int64_t product = 1;
    for (const auto dimension : shape) product *= dimension;
    if (product != static_cast<std::int64_t>(values.size()))
        throw MandarinG2pwModel::InferenceError::shapeMismatch(
            "expected " + std::to_string(product) + " elements for shape " + StringUtils::integerListText(shape) +
            ", got " + std::to_string(values.size()));
    return SynthesisRuntime::makeInt32MultiArray(values, shape);
}

}  // namespace

std::vector<float> MandarinG2pwModel::logits(const MandarinBertTokenizer::Encoded& encoded,
                                             std::int64_t position) const {
    const auto length = static_cast<std::int64_t>(encoded.inputIds.size());
    // The target position is passed as an Int32 tensor, so it must fit.
    if (position < std::numeric_limits<std::int32_t>::min() || position > std::numeric_limits<std::int32_t>::max())
        throw InferenceError::shapeMismatch("target position " + std::to_string(position) + " is outside Int32");
    const std::int32_t target = static_cast<std::int32_t>(position);
    SynthesisRuntime::FeatureArrays inputs{
        {"input_ids", int32Tensor(encoded.inputIds, {1, length})},
        {"attention_mask", int32Tensor(encoded.attentionMask, {1, length})},
        {"token_type_ids", int32Tensor(encoded.tokenTypeIds, {1, length})},
        {"target_position", int32Tensor(std::span<const std::int32_t>(&target, 1), {1})},
    };
    const auto prediction = SynthesisRuntime::predictTimed(*model_, inputs);
    // A missing outputs object and a missing "logits" array both give missingOutput.
    const auto output = prediction.outputs ? SynthesisRuntime::outputArray(*prediction.outputs, "logits") : nullptr;
    if (!output) throw InferenceError::missingOutput("logits");
    // Any element type and any strides, read in logical order.
    return SynthesisRuntime::floatValues(*output);
}

std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string_view>& chars,
                                                                    const std::vector<std::int64_t>& targets) const {
    std::map<std::int64_t, std::string> result;
    // Returns without encoding or running the model when there is nothing to label.
    if (targets.empty()) return result;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    const auto& positions = encoded.tokenPositionForChar;
    for (const auto t : targets) {
        // Skips positions outside the text, and characters cut off by truncation that have no
        // token position; these keep their dictionary reading.
        if (t < 0 || t >= static_cast<std::int64_t>(chars.size()) || t >= static_cast<std::int64_t>(positions.size()))
            continue;
        const auto* candidates = catalog_.candidates(chars[static_cast<std::size_t>(t)]);
        if (!candidates || candidates->empty()) continue;
        // Checked before each model run, so a cancelled task stops between runs.
        platform::Task<>::checkCancellation();
        const auto scores = logits(encoded, positions[static_cast<std::size_t>(t)]);
        // Strictly greater: among equal maxima the earlier candidate wins and NaN never does; with no
        // candidate inside the logits the first one stands.
        std::int64_t best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const auto c : *candidates) {
            if (c < 0 || c >= static_cast<std::int64_t>(scores.size())) continue;
            const float score = scores[static_cast<std::size_t>(c)];
            if (score > bestScore) {
                best = c;
                bestScore = score;
            }
        }
        // A best id with no bopomofo label leaves the position unlabelled.
        if (auto label = catalog_.bopomofo(best)) result[t] = std::move(*label);
    }
    return result;
}

}  // namespace sonaric
