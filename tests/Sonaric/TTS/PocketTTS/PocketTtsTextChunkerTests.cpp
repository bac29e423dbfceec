/*
 * Tests PocketTtsTextChunker's pieces in isolation: the token budget and voice cache position,
 * text preparation, sentence and clause splitting, frame estimates, token embedding and, last,
 * chunkText itself. The chunking tests use a tokenizer with one piece per printable ASCII
 * character, so budgets can be counted by hand; the helpers below build word runs and compare
 * texts word by word or without spaces.
 */
#include <gtest/gtest.h>

#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace {

using namespace PocketTtsTextChunker;
using Chunk = PocketTtsTextChunk;
using Strings = std::vector<std::string>;
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;

// One piece per printable ASCII character and the meta symbol: the token count of an ASCII text is
// its length plus one, which makes every budget easy to reason about.
const SentencePieceTokenizer& characterTokenizer() {
    // Built once on first use and shared by every test that asks for it.
    static const SentencePieceTokenizer tokenizer = [] {
        std::vector<sonaric::testing::ModelPiece> pieces{{"\u2581", -1.0f}};
        // '!' to '~' covers the printable ASCII range but the space, which the meta piece stands
        // for.
        for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -1.0f});
        return SentencePieceTokenizer(sonaric::testing::sentencePieceModel(pieces));
    }();
    return tokenizer;
}

// Words joined by single spaces; a count of zero gives an empty string.
std::string repeatedWords(int count, const std::string& word = "aaaa") {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
    return text;
}

std::string withoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// The appended space flushes the last word; runs of spaces yield no empty words.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// These cases fit min(maximum, 511 − position): 511, 50 and 1; a position that leaves nothing, or
// is negative, is refused.
TEST(PocketTtsTextChunkerTest, TokenBudgetLimitsAre510And511) {
    EXPECT_EQ(tokenBudget(512, 0), 511);
    EXPECT_EQ(tokenBudget(50, 0), 50);
    EXPECT_EQ(tokenBudget(512, 510), 1);
    struct Row {
        std::int64_t maximum;
        std::int64_t position;
        const char* message;
    };
    const Row rows[] = {
        {0, 0, "PocketTTS maxTokensPerChunk must be greater than zero"},
        {512, -1, "PocketTTS voice cache position cannot be negative"},
        {512, 511,
         "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation"},
        {512, 600,
         "PocketTTS voice conditioning uses 600 of 512 cache positions, leaving too little room for generation"},
    };
    // Every row must throw; returning normally is itself a failure.
    for (const auto& row : rows) {
        try {
            tokenBudget(row.maximum, row.position);
            ADD_FAILURE() << row.message;
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error, PocketTTSError::processingFailed(row.message));
        }
    }
}

// A snapshot's position is the largest layer offset (125 of 10, 125, 30), or its own offset of 200
// when it has no layers; a cloned voice of 125 rows sits at 126, one past its rows.
TEST(PocketTtsTextChunkerTest, VoiceCachePositionOfBuiltInAndClonedVoices) {
    PocketTtsVoiceData builtIn;
    builtIn.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{}, 10}, {{}, 125}, {{}, 30}}, 200};
    EXPECT_EQ(voiceCachePosition(builtIn), 125);
    builtIn.cacheSnapshot->layers.clear();
    EXPECT_EQ(voiceCachePosition(builtIn), 200);
    EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{}), 0);
    EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{std::vector<float>(125 * 1024), 125, std::nullopt}), 126);
}

// Full texts under five words are padded with eight spaces and get 3 frames after the end instead
// of 1; mid-sentence texts keep their case and get no closing period.
TEST(PocketTtsTextChunkerTest, PreparationFixesSentencesAndPadsShortOnes) {
    struct Row {
        const char* input;
        bool mid;
        PocketTtsLanguage language;
        std::string text;
        std::int64_t frames;
    };
    const std::string pad(8, ' ');
    const Row rows[] = {
        {"hello", false, english, pad + "Hello.", 3},
        {"wait;", false, english, pad + "Wait.", 3},
        {"3 apples", false, english, pad + "3 apples.", 3},
        {"is it?", false, english, pad + "Is it?", 3},
        {"stop!", false, english, pad + "Stop!", 3},
        {"\u00E9t\u00E9 chaud,;:", false, french, pad + "\u00C9t\u00E9 chaud.", 3},
        {"one two three four five", false, english, "One two three four five.", 1},
        {"and then we left", true, english, "and then we left", 1},
        {"  \u201Cquoted\u201D \u2018x\u2019 ", true, english, "\"quoted\" 'x'", 1},
        {"\u00ABmot\u00BB\u00A0ici", true, french, "\"mot\" ici", 1},
        {"\u00ABmot\u00BB", true, english, "\u00ABmot\u00BB", 1},
        {"a\t\n b", true, english, "a b", 1},
        {"", false, english, pad, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const auto prepared = prepareText(row.input, row.mid, row.language);
        EXPECT_EQ(prepared.text, row.text);
        EXPECT_EQ(prepared.framesAfterEos, row.frames);
    }
}

// Abbreviations depend on the language: "Mme." holds in French only, while a single capital
// initial holds in English; runs like "..." and "?!" split into one-mark sentences.
TEST(PocketTtsTextChunkerTest, SentencesKeepAbbreviationsInitialsAndDecimals) {
    struct Row {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    const Row rows[] = {
        {"Dr. Smith arrived. He sat down.", english, {"Dr. Smith arrived.", "He sat down."}},
        {"It costs 3.50 dollars.", english, {"It costs 3.50 dollars."}},
        {"J. R. R. Tolkien wrote.", english, {"J. R. R. Tolkien wrote."}},
        {"Mme. Dupont est l\u00E0.", french, {"Mme. Dupont est l\u00E0."}},
        {"Mme. Dupont est l\u00E0.", english, {"Mme.", "Dupont est l\u00E0."}},
        {"M. Dupont est l\u00E0.", english, {"M. Dupont est l\u00E0."}},
        {"Wait... Really?! Yes", english, {"Wait.", ".", ".", "Really?", "!", "Yes"}},
        {"", english, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(splitSentences(row.text, row.language), row.sentences);
    }
}

// A comma between digits stays inside its number, but a colon between digits still breaks; a comma
// with no word before it is a clause of its own.
TEST(PocketTtsTextChunkerTest, ClausesBreakAtPunctuationButNotInsideNumbers) {
    EXPECT_EQ(splitClauses("1,000 people, all happy"), (Strings{"1,000 people,", "all happy"}));
    EXPECT_EQ(splitClauses("10:30"), (Strings{"10:", "30"}));
    EXPECT_EQ(splitClauses("a; ,b,"), (Strings{"a;", ",", "b,"}));
    EXPECT_EQ(splitClauses(",1"), (Strings{",", "1"}));
}

TEST(PocketTtsTextChunkerTest, FrameEstimatesRoundUpAndLimitsTruncate) {
    EXPECT_EQ(estimatedFrames(""), 25);
    EXPECT_EQ(estimatedFrames("a b c"), 44);  // 43.75 rounds up
    EXPECT_EQ(estimatedFrames("        Hello."), 32);
    EXPECT_EQ(estimatedFrames("a\tb\nc"), 44);
    EXPECT_EQ(maxGenerationFrames("a b c"), 62);  // 62.5 truncates
    EXPECT_EQ(maxGenerationFrames(""), 25);
    EXPECT_EQ(maxGenerationFrames("a  b"), 50);
}

TEST(PocketTtsTextChunkerTest, EmbeddingCopiesRowsAndClampsOutOfRangeIds) {
    std::vector<float> table(3 * 1024);
    // Row r of the table holds the value r throughout, so each row's content names the id it came
    // from.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
    // −3 clamps to row 0 and 7 to row 2, the last row.
    const auto rows = embedTokens({-3, 1, 7, 2}, table);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) ASSERT_EQ(row.size(), 1024u);
    EXPECT_EQ(rows[0].front(), 0.0f);
    EXPECT_EQ(rows[1].back(), 1.0f);
    EXPECT_EQ(rows[2].front(), 2.0f);
    EXPECT_EQ(rows[3].back(), 2.0f);
    EXPECT_TRUE(embedTokens({}, table).empty());
    // A table shorter than one 1024-value row is refused.
    EXPECT_THROW(embedTokens({0}, std::vector<float>(1023)), PocketTTSError);
}

TEST(PocketTtsTextChunkerTest, ShortTextsComeBackWholeAndEmptyTextGivesOneEmptyChunk) {
    const auto& tok = characterTokenizer();
    EXPECT_EQ(chunkText("  hello \n world ", tok, 511, 0, english), (std::vector<Chunk>{{"hello world", false}}));
    EXPECT_EQ(chunkText("", tok, 511, 0, english), (std::vector<Chunk>{{"", false}}));
    // Even a budget of one token at position 510 gives the single empty chunk for blank text.
    EXPECT_EQ(chunkText(" \n\t", tok, 1, 510, english), (std::vector<Chunk>{{"", false}}));
}

TEST(PocketTtsTextChunkerTest, ALoneLastWordBorrowsFromThePieceBefore) {
    // Budget 31: a prepared run of k four-letter words costs 1 + 5k tokens from five words on and
    // 9 + 5k below (padding), so runs of up to 6 words fit. 13 words pack as 6, 6, 1 and rebalance.
    const auto chunks = chunkText(repeatedWords(13), characterTokenizer(), 31, 0, english);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (Chunk{repeatedWords(6), false}));
    // The middle run gives up one word so the lone last word has company: 5 words cost 26 tokens
    // and 2 words 19, both within 31.
    EXPECT_EQ(chunks[1], (Chunk{repeatedWords(5), true}));
    EXPECT_EQ(chunks[2], (Chunk{repeatedWords(2), true}));
}

TEST(PocketTtsTextChunkerTest, ChunksStayWithinTheBudgetAndKeepEveryWord) {
    const std::string text =
        "The quick brown fox jumps over the lazy dog, then rests; it is 10:30 now. Dr. Smith paid 1,000 dollars "
        "for 3.50 pounds of apples! Did J. R. R. Tolkien write this? " +
        repeatedWords(40, "word") + ". Short one.";
    const auto& tok = characterTokenizer();
    for (std::int64_t position : {0, 200, 450, 510}) {
        // Position 510 leaves a budget of one token, so nearly every word must be placed alone.
        const std::int64_t budget = tokenBudget(512, position);
        SCOPED_TRACE(position);
        const auto chunks = chunkText(text, tok, budget, position, english);
        ASSERT_FALSE(chunks.empty());
        EXPECT_FALSE(chunks.front().isMidSentence);
        // Clause breaks may part "10:30", so the text is compared without its spaces.
        std::string joined;
        for (const auto& chunk : chunks) {
            // Tokens are counted on each chunk's prepared text, padding included, with its own
            // mid-sentence flag.
            const auto prepared = prepareText(chunk.text, chunk.isMidSentence, english);
            const auto tokens = static_cast<std::int64_t>(tok.encode(prepared.text).size());
            // Only a single word that cannot fit alone may exceed the budget.
            if (wordsOf(chunk.text).size() > 1) {
                EXPECT_LE(tokens, budget) << chunk.text;
                // The chunk's tokens, the voice position and the frames expected for it must
                // together fit the 512 cache positions.
                EXPECT_LE(tokens + position + estimatedFrames(prepared.text), 512) << chunk.text;
            }
            joined += withoutSpaces(chunk.text);
        }
        // No word is lost, duplicated or reordered relative to the normalised input.
        EXPECT_EQ(joined, withoutSpaces(normalise(text, english)));
    }
}

TEST(PocketTtsTextChunkerTest, ChunkEqualityIsCanonical) {
    // Equality compares canonical forms, so a precomposed é equals e followed by a combining
    // acute; the mid-sentence flag is compared too.
    EXPECT_EQ((Chunk{"caf\u00E9", false}), (Chunk{"cafe\u0301", false}));
    EXPECT_FALSE((Chunk{"cafe", false}) == (Chunk{"cafe", true}));
}

}  // namespace
}  // namespace sonaric
