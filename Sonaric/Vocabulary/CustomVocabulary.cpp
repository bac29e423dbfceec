/*
 * Reads, sanitises, serialises and tokenises custom vocabularies. Terms come either from JSON,
 * through CustomVocabularyConfig, where each vocabulary-wide value the file omits falls back to a
 * ContextBiasingConstants default, or from plain text, one term per line, where every term gets
 * weight 10 and all defaults through withDefaults. Either way, each term text and alias passes
 * through sanitize, and terms that end up empty are skipped. loadVocabularyFile and
 * decodeVocabularyFile choose the format from the first non-blank byte. tokenizingTerms and
 * loadWithCtcTokens then attach CTC token ids from a CtcTokenizer and drop terms that encode to
 * nothing.
 */
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace KD = platform::KeyedDecoding;
using platform::CharacterSet;

namespace {

// Copied into every context whose source gives no minTermLength, which includes every plain-text
// file.
constexpr std::int64_t defaultMinTermLength = 3;
// The weight of every plain-text term, since that format has no way to set one.
constexpr float simpleFormatWeight = 10.0f;

// A present value is kept within 0...1, so 1.7 gives 1, -0.2 gives 0, and NaN gives 0; an absent
// value stays absent.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    return *value > 1.0f ? 1.0f : *value;
}

// Letters and marks, Zs and tab, "-" and "'": anything else in a term is unusual.
const CharacterSet& usualCharacters() {
    // Built on the first call and then shared by every later sanitize.
    static const CharacterSet set =
        CharacterSet::letters().united(CharacterSet::whitespaces()).united(CharacterSet::characters("-'"));
    return set;
}

// Swift's Character tests look at the first scalar of the cluster.
bool firstScalarIn(std::string_view character, const CharacterSet& set) {
    // Four bytes are enough to decode one scalar in UTF-8; an empty character yields no scalars,
    // so the test returns false.
    const auto scalars = platform::Unicode::scalars(character.substr(0, 4));  // a scalar takes at most 4 bytes
    return !scalars.empty() && set.contains(scalars.front());
}

// Plain-text vocabularies carry no vocabulary-wide settings, so every threshold and the minimum
// term length take their defaults.
CustomVocabularyContext withDefaults(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                   ContextBiasingConstants::defaultMinVocabCtcScore,
                                   ContextBiasingConstants::defaultMinSimilarity,
                                   ContextBiasingConstants::defaultMinCombinedConfidence, defaultMinTermLength);
}

std::string readVocabularyFile(const fs::path& url) {
    // Every loader shares this size cap, so an oversized file fails the same way whatever format
    // it holds.
    return platform::FileIO::readRegularFile(url, CustomVocabularyContext::maximumFileSize);
}

// Only a "{" after blank bytes: a byte-order mark or a "[" sends the file to the plain format.
bool looksLikeJson(std::string_view bytes) {
    // For example, "\n  {..." finds '{' at index 3 and counts as JSON; an empty or all-blank file
    // gives npos and goes to plain text, where it yields no terms.
    const auto first = bytes.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && bytes[first] == '{';
}

// Gives nullopt rather than an empty list when no alias survives. For example, ["\n", "\t"] both
// sanitise to "", so the term looks as if it had no aliases. sanitize does not trim, so " " is
// kept.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        auto cleaned = CustomVocabularyContext::sanitize(alias).text;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// The key is written only when present. The float is widened to double, so dumping toJson may show
// the double's longer text; encoded() writes the Float text instead.
template <class Json>
void putOptionalFloat(Json& object, const char* key, const std::optional<float>& value) {
    if (value) object[key] = static_cast<double>(*value);
}

}  // namespace

// ----- Term -----

CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<std::int64_t>> tokenIds_,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds_,
                                           std::optional<float> minSimilarity_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      minSimilarity(clampedSimilarity(minSimilarity_)),
      textLowercased(platform::Unicode::lowercased(text)) {}

// The constructor clamps minSimilarity and derives textLowercased, so a term read and written back
// can differ from its source; for example, a minSimilarity of 1.5 comes back as 1.
CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::json& object) {
    KD::requireObject(object);
    return CustomVocabularyTerm(
        KD::decodeString(object, "text"), KD::decodeFloatIfPresent(object, "weight"),
        KD::decodeStringArrayIfPresent(object, "aliases"), KD::decodeInt64ArrayIfPresent(object, "tokenIds"),
        KD::decodeInt64ArrayIfPresent(object, "ctcTokenIds"), KD::decodeFloatIfPresent(object, "minSimilarity"));
}

// ordered_json keeps the keys in this order. textLowercased is never written, because construction
// recomputes it.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["text"] = text;
    putOptionalFloat(object, "weight", weight);
    if (aliases) object["aliases"] = *aliases;
    if (tokenIds) object["tokenIds"] = *tokenIds;
    if (ctcTokenIds) object["ctcTokenIds"] = *ctcTokenIds;
    putOptionalFloat(object, "minSimilarity", minSimilarity);
    return object;
}

// ----- File form -----

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::json& object) {
    // A decoding error in any single term propagates, so no partial config is ever returned.
    KD::requireObject(object);
    CustomVocabularyConfig config;
    const nlohmann::json& terms = KD::decodeArray(object, "terms");
    config.terms.reserve(terms.size());
    for (const auto& term : terms) config.terms.push_back(CustomVocabularyTerm::fromJson(term));
    config.alpha = KD::decodeFloatIfPresent(object, "alpha");
    config.minCtcScore = KD::decodeFloatIfPresent(object, "minCtcScore");
    config.minSimilarity = KD::decodeFloatIfPresent(object, "minSimilarity");
    config.minCombinedConfidence = KD::decodeFloatIfPresent(object, "minCombinedConfidence");
    config.minTermLength = KD::decodeInt64IfPresent(object, "minTermLength");
    return config;
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["terms"] = nlohmann::ordered_json::array();
    for (const auto& term : terms) object["terms"].push_back(term.toJson());
    putOptionalFloat(object, "alpha", alpha);
    putOptionalFloat(object, "minCtcScore", minCtcScore);
    putOptionalFloat(object, "minSimilarity", minSimilarity);
    putOptionalFloat(object, "minCombinedConfidence", minCombinedConfidence);
    if (minTermLength) object["minTermLength"] = *minTermLength;
    return object;
}

std::string CustomVocabularyConfig::encoded() const {
    // Through the writer so that Float values get Float's shortest text ("0.52", not the double's).
    platform::JSON::Writer writer;
    // An absent optional writes no key at all, never a null.
    const auto optionalFloat = [&writer](const char* key, const std::optional<float>& value) {
        if (value) writer.key(key).value(*value);
    };
    const auto ids = [&writer](const char* key, const std::optional<std::vector<std::int64_t>>& values) {
        if (!values) return;
        writer.key(key).beginArray();
        for (const auto id : *values) writer.value(id);
        writer.endArray();
    };
    // Keys go out in the same order as toJson, so both texts describe the same object.
    writer.beginObject().key("terms").beginArray();
    for (const auto& term : terms) {
        writer.beginObject().key("text").value(term.text);
        optionalFloat("weight", term.weight);
        if (term.aliases) {
            writer.key("aliases").beginArray();
            for (const auto& alias : *term.aliases) writer.value(alias);
            writer.endArray();
        }
        ids("tokenIds", term.tokenIds);
        ids("ctcTokenIds", term.ctcTokenIds);
        optionalFloat("minSimilarity", term.minSimilarity);
        writer.endObject();
    }
    writer.endArray();
    optionalFloat("alpha", alpha);
    optionalFloat("minCtcScore", minCtcScore);
    optionalFloat("minSimilarity", minSimilarity);
    optionalFloat("minCombinedConfidence", minCombinedConfidence);
    if (minTermLength) writer.key("minTermLength").value(*minTermLength);
    writer.endObject();
    return std::move(writer).take();
}

// ----- Context -----

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_, float minCombinedConfidence_,
                                                 std::int64_t minTermLength_)
    : terms(std::move(terms_)),
      alpha(alpha_),
      minCtcScore(minCtcScore_),
      minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_),
      minTermLength(minTermLength_) {}

// The text is rebuilt only when a control character is present; otherwise the input comes back
// unchanged with its warnings. For example, "New\tYork\r\n" drops the tab, which is white space
// other than a space, and drops CR LF as one newline character, giving "NewYork".
CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitize(std::string_view input) {
    Sanitized result;
    result.text = std::string(input);
    if (platform::containsScalar(input, CharacterSet::controlCharacters())) {
        result.warnings.emplace_back("contains control characters");
        // Whole characters, so that CR LF goes as one and a kept character keeps its marks.
        std::string rebuilt;
        rebuilt.reserve(input.size());
        for (const auto character : platform::Unicode::characters(input)) {
            if (firstScalarIn(character, CharacterSet::newlines())) continue;
            // A plain space is kept so that words stay apart; tabs and other white space are
            // removed, not turned into spaces.
            if (character != " " && firstScalarIn(character, CharacterSet::whitespaces())) continue;
            rebuilt += character;
        }
        result.text = std::move(rebuilt);
    }
    const std::string& text = result.text;
    // Diacritics are found by folding them off and comparing canonically, so "café" warns while
    // "cafe" does not, in either composed or decomposed form.
    if (!platform::Unicode::canonicallyEqual(platform::Unicode::foldingDiacritics(text), text))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (platform::containsScalar(text, CharacterSet::decimalDigits())) result.warnings.emplace_back("contains numbers");
    // Digits are not in the usual set, so "R2-D2" warns both for numbers and for unusual
    // characters.
    if (!platform::allScalars(text, usualCharacters())) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& url) {
    // Always parsed as JSON whatever the first byte is; unlike loadFromSimpleFormat, no UTF-8
    // check is made here.
    return decodeJson(readVocabularyFile(url));
}

CustomVocabularyContext CustomVocabularyContext::decodeJson(std::string_view bytes) {
    const AppLogger logger("CustomVocabulary");
    CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(KD::parse(bytes));
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(config.terms.size());
    for (auto& term : config.terms) {
        // Warnings are only logged. A term is skipped only when sanitising empties it, as with a
        // text of "\n".
        auto sanitized = sanitize(term.text);
        if (!sanitized.warnings.empty()) {
            std::string joined;
            for (const auto& warning : sanitized.warnings) joined += (joined.empty() ? "" : ", ") + warning;
            logger.warning("Term '" + term.text + "': " + joined);
        }
        if (sanitized.text.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        // Aliases are sanitised too, but an alias that empties is dropped without a log line.
        auto aliases = term.aliases ? sanitizedAliases(*term.aliases) : std::nullopt;
        // Weight, ids and minSimilarity pass through unchanged, while textLowercased is recomputed
        // from the sanitised text.
        terms.emplace_back(std::move(sanitized.text), term.weight, std::move(aliases), std::move(term.tokenIds),
                           std::move(term.ctcTokenIds), term.minSimilarity);
    }
    // Each missing value falls back on its own, so a file that sets only alpha keeps every other
    // default.
    return CustomVocabularyContext(
        std::move(terms), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
        config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
        config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
        config.minTermLength.value_or(defaultMinTermLength));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& url) {
    const std::string bytes = readVocabularyFile(url);
    // Non-UTF-8 files read from disk are rejected here, whereas decodeSimpleFormat on its own
    // repairs bad bytes instead of failing.
    platform::FileIO::requireUTF8(bytes, url);
    return decodeSimpleFormat(bytes);
}

CustomVocabularyContext CustomVocabularyContext::decodeSimpleFormat(std::string_view bytes) {
    // Invalid bytes are repaired rather than rejected, so decoding raw bytes never fails on
    // encoding.
    const std::string text = platform::Unicode::repairingUTF8(bytes);
    const auto& whitespaces = CharacterSet::whitespaces();
    std::vector<CustomVocabularyTerm> terms;
    // A CR LF pair leaves an empty piece between its two separators, which is skipped like any
    // blank line.
    for (const auto rawLine : platform::components(text, CharacterSet::newlines())) {
        const auto line = platform::trimming(rawLine, CharacterSet::whitespacesAndNewlines());
        // A "#" marks a comment only as the first character after trimming, so "C#: C sharp" is
        // the term "C#" with the alias "C sharp".
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon splits the line, so "ratio: 16:9" gives the term "ratio" with the
        // alias "16:9".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            auto sanitized = sanitize(line).text;
            if (!sanitized.empty()) terms.emplace_back(std::move(sanitized), simpleFormatWeight);
            continue;
        }
        // Aliases are collected before the term is checked, but a term that sanitises to empty
        // drops the whole line, aliases included, as with ": foo".
        std::vector<std::string_view> rawAliases;
        for (const auto piece : platform::Unicode::components(line.substr(colon + 1), ",")) {
            const auto alias = platform::trimming(piece, whitespaces);
            if (!alias.empty()) rawAliases.push_back(alias);
        }
        auto term = sanitize(platform::trimming(line.substr(0, colon), whitespaces)).text;
        if (term.empty()) continue;
        std::vector<std::string> aliases;
        for (const auto alias : rawAliases) {
            auto cleaned = sanitize(alias).text;
            if (!cleaned.empty()) aliases.push_back(std::move(cleaned));
        }
        // As in the JSON path, an alias list left empty becomes absent.
        terms.emplace_back(std::move(term), simpleFormatWeight,
                           aliases.empty() ? std::nullopt : std::optional(std::move(aliases)));
    }
    return withDefaults(std::move(terms));
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& url) {
    const std::string bytes = readVocabularyFile(url);
    // Only the plain-text branch checks UTF-8; JSON input is left to the parser.
    if (looksLikeJson(bytes)) return decodeJson(bytes);
    platform::FileIO::requireUTF8(bytes, url);
    return decodeSimpleFormat(bytes);
}

CustomVocabularyContext CustomVocabularyContext::decodeVocabularyFile(std::string_view bytes) {
    // Unlike loadVocabularyFile, no UTF-8 check is made here; the plain branch repairs bad bytes
    // instead.
    return looksLikeJson(bytes) ? decodeJson(bytes) : decodeSimpleFormat(bytes);
}

CustomVocabularyContext::WithCtcTokens CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                  CtcModelVariant ctcVariant) {
    // The models are fetched before the vocabulary file is read, so a bad path only fails after
    // the download. The models load from the folder that download returns, while the tokenizer
    // reads the variant's defaultCacheDirectory.
    const fs::path directory = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(directory, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(fs::path(path));
    const CtcTokenizer tokenizer(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(vocabulary.terms.size());
    for (auto& term : vocabulary.terms) {
        // Every term is re-encoded, even one that already had ctcTokenIds. Its tokenIds become
        // absent, and a term that yields no ids is dropped without a log line.
        auto ids = tokenizer.encode(term.text);
        if (ids.empty()) continue;
        terms.emplace_back(std::move(term.text), term.weight, std::move(term.aliases), std::nullopt, std::move(ids),
                           term.minSimilarity);
    }
    vocabulary.terms = std::move(terms);
    return WithCtcTokens{std::move(vocabulary), std::move(models)};
}

CustomVocabularyContext::Tokenized CustomVocabularyContext::tokenizingTerms(const CtcTokenizer& tokenizer) const {
    // Starts with no terms and a count of 0, copying every vocabulary-wide threshold.
    Tokenized result{
        CustomVocabularyContext({}, alpha, minCtcScore, minSimilarity, minCombinedConfidence, minTermLength), 0, {}};
    result.context.terms.reserve(terms.size());
    for (const auto& term : terms) {
        // A term that already has ids is kept as it is and not counted; an empty id list counts as
        // missing and is encoded again.
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
            result.context.terms.push_back(term);
            continue;
        }
        auto ids = tokenizer.encode(term.text);
        if (ids.empty()) {
            result.droppedTerms.push_back(term.text);
            continue;
        }
        result.context.terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids),
                                          term.minSimilarity);
        // Counts only newly encoded terms, so kept terms plus tokenizedCount plus droppedTerms
        // equals the input size.
        ++result.tokenizedCount;
    }
    return result;
}

}  // namespace sonaric
