#pragma once
// Polyphone disambiguation with the g2pW network: a character-level BERT tokenizer over "vocab.txt"
// turns the sentence into fixed-length id sequences, and for each polyphonic character the network
// scores every catalogue label; the best-scoring label among those the catalogue allows for the
// character is its reading.
//
// Model contract: Int32 inputs "input_ids", "attention_mask", "token_type_ids" (each [1, L]) and
// "target_position" ([1], the index in input_ids of the character asked about); output "logits" of
// any element type, one score per catalogue label, read in logical order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinText.hpp"

namespace sonaric {

class MandarinBertTokenizer {
public:
    using Vocab = std::unordered_map<std::string, std::int32_t, MandarinText::StringHash, std::equal_to<>>;

    static constexpr std::int64_t defaultMaxLength = 512;

    class LoadError : public ErrorEnumeration<LoadError> {
    public:
        enum class Case { missingSpecialToken, emptyVocab };
        // "BERT vocab is missing required special token '<token>'"
        static LoadError missingSpecialToken(std::string token);
        // "BERT vocab at <path> is empty"
        static LoadError emptyVocab(std::filesystem::path file);
        Case errorCase() const noexcept { return case_; }
        // The token, or the file's path; with the case, what equality compares.
        const std::string& payload() const noexcept { return payload_; }
        std::string describing() const override;

    private:
        LoadError(Case c, std::string description, std::string payload);
        Case case_;
        std::string payload_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        // For each encoded character, the index of its token in inputIds.
        std::vector<std::int64_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    // Looks up "[CLS]", "[SEP]", "[PAD]" and "[UNK]" in that order; the first missing one throws.
    explicit MandarinBertTokenizer(Vocab vocab);
    // One token per line, its id the 0-based line number (a token on several lines keeps its last);
    // a carriage return ending a line is dropped, and the empty piece after a final line feed is no
    // token. Read and UTF-8 failures (PlatformError) pass on; an empty file is emptyVocab.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // [CLS], the first maxLength − 2 characters (each looked up whole and exactly, else [UNK]),
    // [SEP], then [PAD] up to maxLength. `maxLength` must be at least 2 (std::invalid_argument).
    Encoded encode(const std::vector<std::string_view>& chars, std::int64_t maxLength) const;

    const Vocab& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return clsId_; }
    std::int32_t sepId() const noexcept { return sepId_; }
    std::int32_t padId() const noexcept { return padId_; }
    std::int32_t unkId() const noexcept { return unkId_; }

private:
    Vocab vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

// Immutable after construction, so several callers may disambiguate at once; within one call the
// network runs once per target, one after another.
class MandarinG2pwModel {
public:
    class InferenceError : public ErrorEnumeration<InferenceError> {
    public:
        enum class Case { missingOutput, shapeMismatch };
        // "g2pW model output '<name>' is missing"
        static InferenceError missingOutput(std::string name);
        // "g2pW shape mismatch: <detail>"
        static InferenceError shapeMismatch(std::string detail);
        Case errorCase() const noexcept { return case_; }
        // The output name or the detail; with the case, what equality compares.
        const std::string& payload() const noexcept { return payload_; }
        std::string describing() const override;

    private:
        InferenceError(Case c, std::string description, std::string payload);
        Case case_;
        std::string payload_;
    };

    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::int64_t maxLength);

    // Character index to label text for each target the network could decide, in the order given.
    // Targets out of range (also past the encoded characters), characters absent from the catalogue
    // and labels outside the label list get no entry. The first failing prediction (or an unusable
    // output) ends the call with its error. Cancellation of the calling task is checked before each
    // prediction.
    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string_view>& chars,
                                                     const std::vector<std::int64_t>& targets) const;

    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

private:
    std::vector<float> logits(const MandarinBertTokenizer::Encoded& encoded, std::int64_t position) const;

    const std::shared_ptr<coreml::MLModel> model_;
    const MandarinBertTokenizer tokenizer_;
    const MandarinPolyphoneCatalog catalog_;
    const std::int64_t maxLength_;
};

}  // namespace sonaric
