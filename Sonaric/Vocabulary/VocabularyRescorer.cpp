#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/CharacterDistance.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

namespace sonaric {

namespace {

constexpr std::string_view wordMarker = "\u2581";

// The byte length of a leading marker ("▁" or a space), 0 when there is none.
std::size_t markerLength(std::string_view s) noexcept {
    if (s.starts_with(wordMarker)) return wordMarker.size();
    if (s.starts_with(' ')) return 1;
    return 0;
}

std::int64_t spaceSeparatedWordCount(std::string_view s) {
    std::int64_t count = 0;
    bool inWord = false;
    for (char c : s) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

bool isWordBoundary(std::string_view s) noexcept {
    return markerLength(s) > 0;
}

std::string_view stripWordBoundaryPrefix(std::string_view s) noexcept {
    return s.substr(markerLength(s));
}

std::string normalizeForMatching(std::string_view s) {
    const std::u32string scalars = platform::Unicode::scalars(platform::Unicode::lowercased(s));
    const platform::CharacterSet& alphanumerics = platform::CharacterSet::alphanumerics();
    std::string out;
    out.reserve(s.size());
    bool lastWasSpace = true;
    for (char32_t scalar : scalars) {
        if (scalar == U'\'' || scalar == U'-' || alphanumerics.contains(scalar)) {
            platform::Unicode::appendUTF8(out, scalar);
            lastWasSpace = false;
        } else if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
            if (!lastWasSpace && !out.empty()) {
                out.push_back(' ');
                lastWasSpace = true;
            }
        }
    }
    return std::string(platform::trimming(out, platform::CharacterSet::whitespacesAndNewlines()));
}

float stringSimilarity(std::string_view a, std::string_view b) {
    if (vocabulary::isPlainAscii(a) && vocabulary::isPlainAscii(b)) {
        const std::size_t longer = std::max(a.size(), b.size());
        if (longer < 1) return 1.0f;
        const auto distance = vocabulary::characterDistance(a, b, true);
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
    }
    const std::string lowerA = platform::Unicode::lowercased(a);
    const std::string lowerB = platform::Unicode::lowercased(b);
    const std::size_t longer =
        std::max(platform::Unicode::characterCount(lowerA), platform::Unicode::characterCount(lowerB));
    if (longer < 1) return 1.0f;
    const auto distance = vocabulary::characterDistance(lowerA, lowerB);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::string preserveCase(std::string_view word, std::string_view replacement) {
    const std::string_view wordFirst = platform::Unicode::prefix(word, 1);
    const std::string_view replacementFirst = platform::Unicode::prefix(replacement, 1);
    if (wordFirst.empty() || replacementFirst.empty()) return std::string(replacement);
    // A character is upper-case (or lower-case) by its base scalar; marks that follow do not change it.
    const char32_t wordBase = platform::Unicode::scalars(wordFirst).front();
    const char32_t replacementBase = platform::Unicode::scalars(replacementFirst).front();
    if (!platform::CharacterSet::uppercaseLetters().contains(wordBase) ||
        !platform::CharacterSet::lowercaseLetters().contains(replacementBase)) {
        return std::string(replacement);
    }
    std::string out = platform::Unicode::uppercased(replacementFirst);
    out.append(replacement.substr(replacementFirst.size()));
    return out;
}

// ----- Configuration -----

VocabularyRescorer::Config::Config(bool useAdaptiveThresholds, std::int64_t referenceTokenCount,
                                   std::int64_t shortTermCbwTaperPivot, float shortTermCbwTaperExponent,
                                   float spotterRescueMinSimilarity, float spotterRescueMultiWordMinSimilarity,
                                   bool spotterRescueEnabled) noexcept
    : useAdaptiveThresholds_(useAdaptiveThresholds),
      referenceTokenCount_(referenceTokenCount),
      shortTermCbwTaperPivot_(shortTermCbwTaperPivot),
      shortTermCbwTaperExponent_(shortTermCbwTaperExponent),
      spotterRescueMinSimilarity_(spotterRescueMinSimilarity),
      spotterRescueMultiWordMinSimilarity_(spotterRescueMultiWordMinSimilarity),
      spotterRescueEnabled_(spotterRescueEnabled) {}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    namespace constants = ContextBiasingConstants;
    static const Config value(constants::defaultUseAdaptiveThresholds, constants::defaultReferenceTokenCount,
                              constants::defaultShortTermCbwTaperPivot(), constants::defaultShortTermCbwTaperExponent(),
                              constants::defaultSpotterRescueMinSimilarity(),
                              constants::defaultSpotterRescueMultiWordMinSimilarity(),
                              constants::defaultSpotterRescueEnabled());
    return value;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const noexcept {
    if (!useAdaptiveThresholds_) return baseCbw;
    const std::int64_t pivot = shortTermCbwTaperPivot_;
    if (pivot >= 2 && tokenCount < pivot) {
        const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent_);
    }
    if (tokenCount > referenceTokenCount_) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount_);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

// ----- Enumerations -----

namespace {
constexpr std::array<std::string_view, 4> originNames = {"wordCentric", "termCentricSingleWord", "termCentricMultiWord",
                                                         "spotterRescue"};
constexpr std::array<std::string_view, 4> outcomeNames = {"applied", "rejectedByComparison", "unavailableEvidence",
                                                          "supersededByOverlap"};

template <class Enum, std::size_t N>
std::optional<Enum> enumFromRaw(const std::array<std::string_view, N>& names, std::string_view raw) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}
}  // namespace

std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) noexcept {
    return originNames[static_cast<std::size_t>(origin)];
}

std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) noexcept {
    return outcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOrigin(std::string_view raw) noexcept {
    return enumFromRaw<CandidateOrigin>(originNames, raw);
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyApplicationOutcome(
    std::string_view raw) noexcept {
    return enumFromRaw<LegacyApplicationOutcome>(outcomeNames, raw);
}

// ----- Construction -----

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree,
                                       std::int64_t bkTreeMaxDistance)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      useBKTree_(useBKTree),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const std::filesystem::path directory =
        ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config,
                              ContextBiasingConstants::useBkTree, ContextBiasingConstants::bkTreeMaxDistance);
}

// ----- Word timings -----

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::wordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    std::string text;
    std::int64_t firstIndex = 0;
    std::int64_t lastKeptIndex = 0;
    double startTime = 0;
    double endTime = 0;
    bool contiguous = true;
    bool open = false;

    auto close = [&] {
        if (!open) return;
        open = false;
        const std::string_view trimmed = platform::trimming(text, platform::CharacterSet::whitespaces());
        if (trimmed.empty()) return;
        std::optional<IndexRange> range;
        if (contiguous) range = IndexRange{firstIndex, lastKeptIndex + 1};
        words.push_back(WordTiming{std::string(trimmed), startTime, endTime, range});
    };

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& token = tokens[i];
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const auto index = static_cast<std::int64_t>(i);
        if (!isWordBoundary(token.token) && !text.empty()) {
            text += token.token;
            endTime = token.endTime;
            if (index != lastKeptIndex + 1) contiguous = false;
            lastKeptIndex = index;
            continue;
        }
        close();
        text = std::string(stripWordBoundaryPrefix(token.token));
        firstIndex = index;
        lastKeptIndex = index;
        startTime = token.startTime;
        endTime = token.endTime;
        contiguous = true;
        open = true;
    }
    close();
    return words;
}

std::optional<VocabularyRescorer::IndexRange> VocabularyRescorer::tokenRange(
    const std::vector<std::int64_t>& wordIndices, const std::vector<WordTiming>& words) {
    if (wordIndices.empty()) return std::nullopt;
    const auto count = static_cast<std::int64_t>(words.size());
    for (std::int64_t index : wordIndices) {
        if (index < 0 || index >= count) return std::nullopt;
    }
    const auto& first = words[static_cast<std::size_t>(wordIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    IndexRange running = *first;
    for (std::size_t k = 1; k < wordIndices.size(); ++k) {
        if (wordIndices[k] != wordIndices[k - 1] + 1) return std::nullopt;
        const auto& next = words[static_cast<std::size_t>(wordIndices[k])].tokenRange;
        if (!next || next->lowerBound != running.upperBound) return std::nullopt;
        running.upperBound = next->upperBound;
    }
    return running;
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWordIndex(
    double time, const std::vector<WordTiming>& words) {
    std::optional<NearestWord> best;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double distance = std::abs((words[i].startTime + words[i].endTime) * 0.5 - time);
        // A NaN distance never wins over a number, and the first word wins ties.
        if (!best || distance < best->distance || (std::isnan(best->distance) && !std::isnan(distance))) {
            best = NearestWord{static_cast<std::int64_t>(i), distance};
        }
    }
    return best;
}

// ----- Forms -----

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view text, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    auto add = [&](std::string_view source, std::optional<std::string> alias) {
        std::string normalized = normalizeForMatching(source);
        if (normalized.empty()) return;
        for (const auto& form : forms) {
            if (form.normalized == normalized) return;
        }
        const std::int64_t wordCount = spaceSeparatedWordCount(normalized);
        forms.push_back(NormalizedForm{std::move(normalized), wordCount, std::move(alias)});
    };
    add(text, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::termForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& entry : vocabulary_.terms) {
        if (entry.textLowercased == term.textLowercased && entry.aliases) {
            aliases.insert(aliases.end(), entry.aliases->begin(), entry.aliases->end());
        }
    }
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return normalizedForms(term.text, aliases);
}

std::unordered_set<std::string> VocabularyRescorer::vocabularyNormalizedTexts() const {
    std::unordered_set<std::string> texts;
    auto add = [&](std::string_view source) {
        std::string normalized = normalizeForMatching(source);
        if (!normalized.empty()) texts.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary_.terms) {
        add(term.text);
        if (term.aliases) {
            for (const auto& alias : *term.aliases) add(alias);
        }
    }
    return texts;
}

}  // namespace sonaric
