#pragma once
// A caller's custom vocabulary: the terms to favour (with aliases, weights, thresholds and token ids)
// and the vocabulary-wide thresholds, built in code or read from a JSON or plain-text file. Texts read
// from files pass through a sanitiser that reports suspicious content and removes stray line breaks;
// bad content is never an error, such terms are dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonaric/Vocabulary/CtcModels.hpp"

namespace sonaric {

class CtcTokenizer;

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<std::int64_t>> tokenIds;
    std::optional<std::vector<std::int64_t>> ctcTokenIds;
    // Within 0...1 whenever present (NaN becomes 0).
    std::optional<float> minSimilarity;
    // Full Unicode lower-casing of `text`, computed when the term is made.
    std::string textLowercased;

    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    // Throws platform::DecodingError naming the offending key; unknown keys are ignored and null
    // counts as absent.
    static CustomVocabularyTerm fromJson(const nlohmann::json& object);
    // "text" always; the optional keys only when present.
    nlohmann::ordered_json toJson() const;

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// The JSON file's own form: the vocabulary-wide values stay absent when the file leaves them out.
struct CustomVocabularyConfig {
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> alpha;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    static CustomVocabularyConfig fromJson(const nlohmann::json& object);
    nlohmann::ordered_json toJson() const;
    // The encoder's text of toJson().
    std::string encoded() const;
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha;
    float minCtcScore;
    float minSimilarity;
    float minCombinedConfidence;
    std::int64_t minTermLength;

    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                            float minSimilarity, float minCombinedConfidence, std::int64_t minTermLength);

    struct Sanitized {
        std::string text;
        std::vector<std::string> warnings;
    };
    struct WithCtcTokens;
    struct Tokenized;

    // Reports control characters, diacritics, digits and unusual characters (in that order); only
    // control characters change the text: line breaks and white space other than U+0020 go.
    static Sanitized sanitize(std::string_view text);

    // Files larger than this are refused before they are read.
    static constexpr std::size_t maximumFileSize = 64 * 1024 * 1024;

    // JSON file; throws the file-reading error or platform::DecodingError.
    static CustomVocabularyContext load(const std::filesystem::path& url);
    // One term per line, "term: alias, alias"; throws the file-reading error, or a PlatformError
    // (Cocoa domain, 261) for text that is not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url);
    // JSON when the first byte that is not a space, tab, line feed or carriage return is "{",
    // otherwise plain text.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& url);
    // The same three, for bytes already read.
    static CustomVocabularyContext decodeJson(std::string_view bytes);
    static CustomVocabularyContext decodeSimpleFormat(std::string_view bytes);
    static CustomVocabularyContext decodeVocabularyFile(std::string_view bytes);

    // Downloads (when missing) and loads the variant's CTC models into the default models folder,
    // reads the vocabulary file and re-encodes every term with the model's tokenizer: terms that
    // encode to nothing are dropped, `tokenIds` are cleared.
    static WithCtcTokens loadWithCtcTokens(const std::string& path,
                                           CtcModelVariant ctcVariant = CtcModelVariant::ctc110m);

    // Encodes the terms that have no CTC ids yet, keeping the others unchanged.
    Tokenized tokenizingTerms(const CtcTokenizer& tokenizer) const;

    bool operator==(const CustomVocabularyContext&) const = default;
};

struct CustomVocabularyContext::WithCtcTokens {
    CustomVocabularyContext vocab;
    CtcModels models;
};

struct CustomVocabularyContext::Tokenized {
    CustomVocabularyContext context;
    std::int64_t tokenizedCount = 0;
    std::vector<std::string> droppedTerms;
};

}  // namespace sonaric
