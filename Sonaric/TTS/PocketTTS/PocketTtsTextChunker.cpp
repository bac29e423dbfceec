/*
 * Splits text into chunks that each fit one generation pass, and prepares each chunk's text for
 * the model. chunkText normalises the text and keeps it whole when it is short and fits. Otherwise
 * it splits sentences, then clauses, then words, judging every candidate with FitTest, and finally
 * merges neighbouring chunks of the same kind up to the preferred size. A candidate fits when its
 * prepared tokens are within the budget and its tokens, the voice's cache positions and its
 * estimated frames fit the KV cache together. The remaining functions map tokens to embedding rows
 * and bound the frames generated per chunk.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonaric {

// Texts compare by canonical equivalence, so precomposed and decomposed spellings of the same
// characters count as equal chunks.
bool operator==(const PocketTtsTextChunk& a, const PocketTtsTextChunk& b) {
    return a.isMidSentence == b.isMidSentence && platform::Unicode::canonicallyEqual(a.text, b.text);
}

namespace PocketTtsTextChunker {

namespace {

using platform::CharacterSet;

constexpr std::int64_t cacheCapacity = PocketTtsConstants::kvCacheMaxLen;
// Eight spaces, placed by prepareText in front of short sentence-start texts.
constexpr std::string_view padding = "        ";

// A function-local static, created on first use and shared by every call.
const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Character properties judged by a character's first scalar, by general category.
const CharacterSet& letterScalars() {
    static const CharacterSet set = CharacterSet::letters().subtracting(CharacterSet::nonBaseCharacters());
    return set;
}
// isNumeric uses this set to spot decimal points and thousands separators next to digits.
const CharacterSet& numericScalars() {
    static const CharacterSet set = CharacterSet::alphanumerics().subtracting(CharacterSet::letters());
    return set;
}

// Returns 0 for an empty character, so an empty word tests as neither letter, numeric nor
// uppercase.
char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    std::size_t i = 0;
    return platform::utf8::decode(character, i);
}

bool isLetter(std::string_view character) {
    return letterScalars().contains(firstScalar(character));
}
bool isNumeric(std::string_view character) {
    return numericScalars().contains(firstScalar(character));
}
bool isUppercaseLetter(std::string_view character) {
    return CharacterSet::uppercaseLetters().contains(firstScalar(character));
}

std::string trimmed(std::string_view text) {
    return std::string(platform::trimming(text, CharacterSet::whitespacesAndNewlines()));
}

// Words separated by " ", empty pieces dropped.
std::vector<std::string_view> spaceWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Joins the half-open range [from, to) with single spaces.
std::string joined(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

const std::unordered_set<std::string_view>& abbreviations(PocketTtsLanguage language) {
    static const std::unordered_set<std::string_view> english{
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    static const std::unordered_set<std::string_view> french{
        "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
        "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
        "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};
    // Every language other than french24L uses the English list. Entries are lowercase and are
    // matched against the lowercased word.
    return language == PocketTtsLanguage::french24L ? french : english;
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted replacement, so text that was just inserted is never
    // searched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The candidate test shared by every splitter: the prepared text's tokens within the budget, and
// the tokens, the voice and the frames to generate within the cache.
class FitTest {
public:
    FitTest(const SentencePieceTokenizer& tokenizer, std::int64_t budget, std::int64_t voicePosition,
            PocketTtsLanguage language)
        : tokenizer_(tokenizer), budget_(budget), voicePosition_(voicePosition), language_(language) {}

    std::int64_t tokenCount(std::string_view text) const {
        return text.empty() ? 0 : static_cast<std::int64_t>(tokenizer_.encode(text).size());
    }

    // A candidate is prepared as a sentence start unless told otherwise, so any added capital,
    // final period or padding counts toward its tokens. Example: 10 words with 20 tokens estimate
    // 88 frames, which must be ≤ capacity − 20 − voicePosition.
    bool fits(std::string_view candidate, bool isMidSentence = false) const {
        const auto prepared = prepareText(candidate, isMidSentence, language_);
        const std::int64_t tokens = tokenCount(prepared.text);
        if (tokens > budget_) return false;
        // Compared by subtraction: a hostile position or count never overflows the sum.
        return estimatedFrames(prepared.text) <= cacheCapacity - tokens - voicePosition_;
    }

    // The ceiling used for the fast path and for merging; it never exceeds the budget.
    std::int64_t preferredSize() const { return std::min(budget_, PocketTtsConstants::preferredTokensPerChunk); }

private:
    const SentencePieceTokenizer& tokenizer_;
    std::int64_t budget_;
    std::int64_t voicePosition_;
    PocketTtsLanguage language_;
};

// Greedy: each word joins the current piece while the joined piece still fits. Text with fewer
// than two space-separated words comes back whole.
std::vector<std::string> splitByWords(std::string_view text, const FitTest& fit) {
    const auto words = spaceWords(text);
    if (words.size() < 2) return {std::string(text)};
    std::vector<std::vector<std::string_view>> pieces;
    std::vector<std::string_view> current;
    for (const auto word : words) {
        auto candidate = current;
        candidate.push_back(word);
        if (fit.fits(joined(candidate, 0, candidate.size()))) {
            current = std::move(candidate);
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            current = {word};
        } else {
            // A word that fails the test even alone still becomes a piece of its own, so no word
            // is dropped.
            current = {word};
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));

    // A lone last word reads badly: borrow one from the piece before when both still fit.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() >= 2) {
        auto before = pieces[pieces.size() - 2];
        auto last = pieces.back();
        last.insert(last.begin(), before.back());
        before.pop_back();
        if (fit.fits(joined(before, 0, before.size())) && fit.fits(joined(last, 0, last.size()))) {
            pieces[pieces.size() - 2] = std::move(before);
            pieces.back() = std::move(last);
        }
    }
    std::vector<std::string> result;
    for (const auto& piece : pieces) result.push_back(joined(piece, 0, piece.size()));
    return result;
}

// Greedy over clauses: clauses are joined with a space while the result fits. A clause that does
// not fit alone is split by words. If there are no clauses, the sentence itself is returned, so
// each sentence yields at least one piece.
std::vector<std::string> chunkSentence(const std::string& sentence, const FitTest& fit) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& clause : splitClauses(sentence)) {
        std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fit.fits(candidate)) {
            current = std::move(candidate);
            continue;
        }
        // The pending piece is flushed before the clause that did not fit is placed, which keeps
        // the text in order.
        if (!current.empty()) pieces.push_back(current);
        if (fit.fits(clause)) {
            current = clause;
        } else {
            for (auto& piece : splitByWords(clause, fit)) pieces.push_back(std::move(piece));
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(current);
    if (pieces.empty()) pieces.push_back(sentence);
    return pieces;
}

}  // namespace

// With a cache snapshot, the position is the largest layer offset, or cacheSeqLen when there are
// no layers. Without one, a prompt of n ≥ 1 uses n + 1 positions (e.g. 125 → 126), and a prompt of
// less than 1 uses 0.
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& layers = voice.cacheSnapshot->layers;
        if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        std::int64_t largest = layers.front().offset;
        for (const auto& layer : layers) largest = std::max(largest, layer.offset);
        return largest;
    }
    return voice.promptLength < 1 ? 0 : voice.promptLength + 1;
}

// Rejects limits below 1, negative positions, and any voice that leaves fewer than two cache
// positions. Example: a voice at capacity − 2 gives min(1, maxTokens) = 1 token.
std::int64_t tokenBudget(std::int64_t maxTokensPerChunk, std::int64_t voicePosition) {
    if (maxTokensPerChunk < 1)
        throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voicePosition < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    if (voicePosition > cacheCapacity - 2)
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(voicePosition) +
                                               " of " + std::to_string(cacheCapacity) +
                                               " cache positions, leaving too little room for generation");
    return std::min(cacheCapacity - 1 - voicePosition, maxTokensPerChunk);
}

// Trims the text, turns curly single and double quotes into straight ones and, for French, turns
// guillemets and the two non-breaking spaces into plain quotes and spaces. Every whitespace run
// then collapses to one space.
std::string normalise(std::string_view text, PocketTtsLanguage language) {
    std::string result = trimmed(text);
    result = replacingAll(std::move(result), "\u2018", "'");
    result = replacingAll(std::move(result), "\u2019", "'");
    result = replacingAll(std::move(result), "\u201C", "\"");
    result = replacingAll(std::move(result), "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        result = replacingAll(std::move(result), "\u00AB", "\"");
        result = replacingAll(std::move(result), "\u00BB", "\"");
        result = replacingAll(std::move(result), "\u00A0", " ");
        result = replacingAll(std::move(result), "\u202F", " ");
    }
    static const platform::Regex whitespaceRuns("\\s+");
    return whitespaceRuns.replacingMatches(result, " ");
}

// Walks grapheme clusters; ! and ? always end a sentence. A period ends one unless the word before
// it is a known abbreviation or a single uppercase letter, or the next character is numeric.
// Example: "Dr. Smith paid 3.5 dollars." stays one sentence.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto characters = platform::Unicode::characters(text);
    const auto& known = abbreviations(language);
    std::vector<std::string> sentences;
    std::string buffer;
    auto emit = [&] {
        std::string sentence = trimmed(buffer);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        buffer += character;
        if (character == "!" || character == "?") {
            emit();
        } else if (character == ".") {
            // The buffer already ends with this period. Trimming it and removing that one period
            // lets the last word be compared bare, e.g. "Dr".
            std::string_view body = platform::trimming(buffer, CharacterSet::whitespacesAndNewlines());
            if (body.ends_with('.')) body.remove_suffix(1);
            const auto words = spaceWords(body);
            const std::string_view word = words.empty() ? std::string_view{} : words.back();
            const bool abbreviation = known.contains(platform::Unicode::lowercased(word));
            const bool initial = platform::Unicode::characterCount(word) == 1 && isUppercaseLetter(word);
            const bool decimal = i + 1 < characters.size() && isNumeric(characters[i + 1]);
            if (!abbreviation && !initial && !decimal) emit();
        }
    }
    // Flushes whatever follows the last terminator; leftovers that are only whitespace are
    // dropped.
    emit();
    return sentences;
}

// ; and : always split. A comma splits unless both of its neighbours are numeric, so "1,000" stays
// whole while "1, 2" splits. Each delimiter stays at the end of its clause.
std::vector<std::string> splitClauses(std::string_view text) {
    const auto characters = platform::Unicode::characters(text);
    std::vector<std::string> clauses;
    std::string buffer;
    auto emit = [&] {
        std::string clause = trimmed(buffer);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        buffer += character;
        if (character == ";" || character == ":") {
            emit();
        } else if (character == ",") {
            const bool thousands =
                i > 0 && i + 1 < characters.size() && isNumeric(characters[i - 1]) && isNumeric(characters[i + 1]);
            if (!thousands) emit();
        }
    }
    emit();
    return clauses;
}

// For a sentence start, trailing , ; and : are stripped, the first letter is uppercased, and a
// period is added unless the text already ends in . ! or ?. A sentence start with fewer than
// shortTextWordThreshold words gets the padding and shortTextPadFrames; all other text gets
// longTextExtraFrames. Mid-sentence pieces keep their case and punctuation.
PreparedText prepareText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    std::string prepared = normalise(text, language);
    if (!isMidSentence) {
        while (!prepared.empty() && (prepared.back() == ',' || prepared.back() == ';' || prepared.back() == ':'))
            prepared.pop_back();
        prepared = trimmed(prepared);
        if (!prepared.empty()) {
            const auto characters = platform::Unicode::characters(prepared);
            const std::string_view first = characters.front();
            // Replaces the first grapheme by its byte length, so a multibyte letter is swapped out
            // whole.
            if (isLetter(first)) prepared = platform::Unicode::uppercased(first) + prepared.substr(first.size());
            // Read again from the updated text, because uppercasing can change its characters.
            const std::string_view last = platform::Unicode::characters(prepared).back();
            if (last != "." && last != "!" && last != "?") prepared += '.';
        }
    }
    const auto wordCount = static_cast<std::int64_t>(spaceWords(prepared).size());
    if (!isMidSentence && wordCount < PocketTtsConstants::shortTextWordThreshold)
        return {std::string(padding) + prepared, PocketTtsConstants::shortTextPadFrames};
    return {std::move(prepared), PocketTtsConstants::longTextExtraFrames};
}

// (words × 0.5 + 2) × 12.5, rounded up, with a minimum of 1. For example, 10 words give 88 and 0
// words give 25. Words are split on any whitespace or newline.
std::int64_t estimatedFrames(std::string_view preparedText) {
    const auto words = platform::components(preparedText, CharacterSet::whitespacesAndNewlines());
    const auto count = std::count_if(words.begin(), words.end(), [](std::string_view word) { return !word.empty(); });
    const double frames = std::ceil((static_cast<double>(count) * 0.5 + 2.0) * 12.5);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

// (words + 2) × 12.5, truncated: 10 words give 150 and 3 words give 62. Words are counted on the
// raw chunk text, split by spaces.
std::int64_t maxGenerationFrames(std::string_view chunkText) {
    const auto words = static_cast<double>(spaceWords(chunkText).size());
    return static_cast<std::int64_t>((words + 2.0) * 12.5);
}

// The table is row-major, with embeddingDim floats per row; floats beyond the last full row are
// ignored. A table shorter than one row is rejected.
std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids, const std::vector<float>& table) {
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    const auto rows = static_cast<std::int64_t>(table.size() / width);
    if (rows == 0) throw PocketTTSError::corruptedModel("text_embed_table");
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const std::int64_t id : ids) {
        std::int64_t row = id;
        if (id < 0 || id >= rows) {
            synthesizerLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                                        "), clamping");
            // Out-of-range ids are logged and mapped to the first or last row rather than
            // rejected.
            row = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        embeddings.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return embeddings;
}

std::vector<PocketTtsTextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                          std::int64_t maxTokens, std::int64_t voicePosition,
                                          PocketTtsLanguage language) {
    const FitTest fit(tokenizer, maxTokens, voicePosition, language);
    const std::string normalised = normalise(text, language);
    // Fast path: text within the preferred size that fits stays one chunk, unsplit.
    if (fit.tokenCount(normalised) <= fit.preferredSize() && fit.fits(normalised)) return {{normalised, false}};

    std::vector<PocketTtsTextChunk> chunks;
    for (const auto& sentence : splitSentences(normalised, language)) {
        // A whole sentence that fits is a sentence start. In a split sentence, every piece after
        // the first is mid-sentence, so prepareText leaves its case and punctuation alone.
        if (fit.fits(sentence)) {
            chunks.push_back({sentence, false});
            continue;
        }
        bool first = true;
        for (auto& piece : chunkSentence(sentence, fit)) {
            chunks.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // Reached only when splitting produced no chunk; the normalised text then stands alone.
    if (chunks.empty()) return {{normalised, false}};

    // Adjacent chunks of the same kind are joined while the join stays within the preferred size
    // and fits. A sentence start never absorbs a mid-sentence piece, nor the reverse. Example:
    // three sentence chunks of about 20 tokens each, with a preferred size of 50, become [s1
    // s2][s3].
    std::vector<PocketTtsTextChunk> merged;
    PocketTtsTextChunk current = std::move(chunks.front());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        auto& next = chunks[i];
        if (next.isMidSentence == current.isMidSentence) {
            std::string candidate = current.text + " " + next.text;
            // The fit test uses the current chunk's kind, so a merged mid-sentence text is tested
            // without an added period or capital.
            if (fit.tokenCount(candidate) <= fit.preferredSize() && fit.fits(candidate, current.isMidSentence)) {
                current.text = std::move(candidate);
                continue;
            }
        }
        merged.push_back(std::move(current));
        current = std::move(next);
    }
    merged.push_back(std::move(current));
    return merged;
}

}  // namespace PocketTtsTextChunker

}  // namespace sonaric
