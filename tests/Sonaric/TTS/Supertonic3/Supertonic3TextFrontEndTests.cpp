/*
 * Checks the text front end case by case: the chunker splits text by paragraph, sentence, comma
 * and word under a limit counted in characters; the normalizer wraps text in language tags, swaps
 * dashes, quotes and some abbreviations, and drops emojis; and the unicode processor maps scalars
 * through an indexer into fixed 128-wide id rows with matching masks, refusing unknown languages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3TextFrontEnd.hpp"

using namespace sonaric;

namespace st3text {
using Chunks = std::vector<std::string>;
}

TEST(Supertonic3Chunker, paragraphsSentencesAndLimits) {
    using st3text::Chunks;
    EXPECT_TRUE(Supertonic3TextChunker::chunk("", 70).empty());
    EXPECT_TRUE(Supertonic3TextChunker::chunk("  \n \n\t ", 70).empty());
    // "Dr." does not end a sentence, so at limit 20 the 31-character text splits only after
    // "arrived.".
    EXPECT_EQ(Supertonic3TextChunker::chunk("Dr. Smith arrived. He sat down.", 20),
              (Chunks{"Dr. Smith arrived.", "He sat down."}));
    EXPECT_EQ(Supertonic3TextChunker::chunk("Dr. Smith arrived. He sat down.", 70),
              (Chunks{"Dr. Smith arrived. He sat down."}));
    // A line of spaces separates paragraphs even when both would fit together.
    EXPECT_EQ(Supertonic3TextChunker::chunk("One.\n   \nTwo.", 70), (Chunks{"One.", "Two."}));

    const std::string seventy(69, 'a');
    // 69 letters and a period are exactly 70 characters, which still fits.
    EXPECT_EQ(Supertonic3TextChunker::chunk(seventy + ".", 70), (Chunks{seventy + "."}));
    // With a 71st character the sentence goes through the comma and word steps.
    const std::string longSentence = "alpha beta gamma delta, epsilon zeta eta theta iota, kappa lambda mu nu xi!";
    ASSERT_GT(longSentence.size(), 70u);
    // Comma pieces are joined while they fit: the first two make 51 characters; adding the third
    // would make 75 > 57, so the text breaks there and the comma at the break is dropped.
    EXPECT_EQ(Supertonic3TextChunker::chunk(longSentence, 57),
              (Chunks{"alpha beta gamma delta, epsilon zeta eta theta iota", "kappa lambda mu nu xi!"}));
    const std::string word(90, 'w');
    // A single word longer than the limit stays whole as its own chunk; only the words beside it
    // split off.
    EXPECT_EQ(Supertonic3TextChunker::chunk("short " + word + " end", 70), (Chunks{"short", word, "end"}));
    // Characters, not bytes or scalars: 60 accented letters fit a limit of 60.
    std::string accented;
    // Each "e" + U+0301 is one character, two scalars and three bytes: 60 characters, 120 scalars,
    // 180 bytes.
    for (int i = 0; i < 60; ++i) accented += "e\u0301";
    EXPECT_EQ(Supertonic3TextChunker::chunk(accented, 60).size(), 1u);
}

TEST(Supertonic3Normalizer, examples) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Hello world", "<en>Hello world.</en>"},
        {"Hi !", "<en>Hi!</en>"},
        {"a\u2014b", "<en>a-b.</en>"},
        {"He said \u201Cyes\u201D", "<en>He said \"yes\"</en>"},
        {"Sun \u2600\uFE0F and \U0001F600 moon", "<en>Sun \uFE0F and moon.</en>"},
        {"mail me@home, e.g., now", "<en>mail me at home, for example, now.</en>"},
        {"x__y  [z]", "<en>x y z.</en>"},
        {"\"\"quoted\"\"", "<en>\"quoted\"</en>"},
        {"   ", "<en></en>"},
    };
    // The cases show the sentence period is added only when the text does not already end in
    // punctuation or a quote, U+FE0F survives emoji removal, and whitespace-only input leaves bare
    // tags.
    for (const auto& c : cases) EXPECT_EQ(Supertonic3TextNormalizer::preprocess(c.in, "en"), c.out) << c.in;
    EXPECT_EQ(Supertonic3TextNormalizer::removeEmojis("a\U0001F1E6\u27BFb"), "ab");
}

TEST(Supertonic3UnicodeProcessor, encodeIdsAndMasks) {
    Supertonic3UnicodeProcessor processor;
    // Indexer entries are scalar + 1000, so real ids stand apart from the 0 padding and the -1 for
    // unknown scalars.
    for (int v = 0; v < 700; ++v) processor.indexer.push_back(v + 1000);
    // "é" is split into "e" and U+0301; U+0301 is 769, beyond the 700-entry table, so position 5
    // gets -1.
    const auto encoded = processor.encode({"\u00e9"}, {"en"});
    // "<en>" + "e" + U+0301 + "." + "</en>" = 4 + 2 + 1 + 5 scalars.
    ASSERT_EQ(encoded.ids.size(), 1u);
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    EXPECT_EQ(encoded.ids[0][0], 1000 + '<');
    EXPECT_EQ(encoded.ids[0][4], 1000 + 'e');
    EXPECT_EQ(encoded.ids[0][5], -1);
    EXPECT_EQ(encoded.ids[0][11], 1000 + '>');
    EXPECT_EQ(encoded.ids[0][12], 0);
    ASSERT_EQ(encoded.masks[0].size(), 1u);
    EXPECT_EQ(encoded.masks[0][0][11], 1.0f);
    EXPECT_EQ(encoded.masks[0][0][12], 0.0f);

    // Beyond 128 scalars the row is cut: the closing tag is lost.
    const auto cut = processor.encode({std::string(200, 'a')}, {"ko"});
    EXPECT_EQ(cut.ids[0][127], 1000 + 'a');
    EXPECT_EQ(cut.masks[0][0][127], 1.0f);

    try {
        // Language codes are matched exactly, so "EN" is refused.
        processor.encode({"x"}, {"EN"});
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::unsupportedLanguage);
        EXPECT_EQ(e.text(), "EN");
    }
    // One text with no language is refused.
    EXPECT_THROW(processor.encode({"x"}, {}), Supertonic3Error);
    // At width 4, length 0 gives no ones, 3 gives three, and 9 is clamped to 4.
    const auto masks = Supertonic3UnicodeProcessor::textMask({0, 3, 9}, 4);
    EXPECT_EQ(masks[0][0], (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(masks[1][0], (std::vector<float>{1, 1, 1, 0}));
    EXPECT_EQ(masks[2][0], (std::vector<float>{1, 1, 1, 1}));
}
