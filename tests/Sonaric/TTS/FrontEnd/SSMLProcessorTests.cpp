/*
 * Tests SSMLProcessor::process, which rewrites recognised tags in place and leaves all other text
 * as written. A sub tag becomes its alias, and a say-as tag becomes the interpreted words of its
 * content. A phoneme tag becomes its content and adds an override holding the word index, the ph
 * value split at spaces and into scalars, the raw ph, and the trimmed word. A tag stays as written
 * if it lacks its required attribute, closes itself, or closes with another name. The word index
 * counts the words of the original text before the tag, including the markup of earlier tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/TTS/FrontEnd/SSMLProcessor.hpp"

using sonaric::SSMLProcessingResult;
using sonaric::TtsPhoneticOverride;
using sonaric::SSMLProcessor::process;

using Strings = std::vector<std::string>;

TEST(SSMLProcessor, TextWithoutRecognisedTagsStaysAsWritten) {
    const char* cases[] = {
        "Hello world",
        "",
        "a < b and c > d",
        "Pause <break time=\"500ms\"/> here",
        "<phoneme>no attributes</phoneme>",
        "<phoneme alphabet=\"ipa\">word</phoneme>",  // no ph
        "<sub>WWW</sub>",
        "<sub name=\"x\">WWW</sub>",                 // no alias
        "<say-as format=\"mdy\">1/2/2000</say-as>",  // no interpret-as
        "<phoneme ph=\"x\"/>",                       // self-closing
        "<phoneme ph=\"a\">one</sub>",               // mismatched closing tag
        "<emphasis level=\"strong\">loud</emphasis>",
    };
    for (const char* text : cases) {
        const SSMLProcessingResult result = process(text);
        // The output must be byte for byte the input, unrecognised markup included.
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
}

TEST(SSMLProcessor, SubAndSayAsTags) {
    struct Case {
        const char* input;
        const char* text;
    };
    // An empty alias removes the content. An unknown interpret-as key passes the content through
    // untrimmed. Tag and attribute names match in any case, and attributes may use single quotes
    // or blanks around "=".
    const Case cases[] = {
        {"Visit the <sub alias=\"World Wide Web\">WWW</sub> today", "Visit the World Wide Web today"},
        {"<sub alias='single quotes'>x</sub>", "single quotes"},
        {"<SUB ALIAS=\"upper\">x</SUB>", "upper"},
        {"<sub alias=\"\">gone</sub>!", "!"},
        {"I have <say-as interpret-as=\"cardinal\">42</say-as> apples", "I have forty-two apples"},
        {"<say-as interpret-as=\"whisper\"> 42 </say-as>", " 42 "},
        {"<say-as interpret-as=\"date\" format=\"dmy\">13/01/2020</say-as>", "thirteenth January twenty twenty"},
        {"<Say-As Interpret-As=\"ORDINAL\">3</Say-As>", "third"},
        {"Meet at <say-as interpret-as=\"time\">10:05</say-as>.", "Meet at ten oh five."},
        {"<say-as interpret-as=\"characters\">AB</say-as>", "A B"},
        {"<say-as interpret-as = 'telephone' >555-01</say-as>", "five five five zero one"},
        // The inner tag is recognised, the outer markup stays.
        {"<sub alias=\"x\"><say-as interpret-as=\"cardinal\">7</say-as></sub>", "<sub alias=\"x\">seven</sub>"},
    };
    for (const auto& c : cases) {
        const SSMLProcessingResult result = process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessor, PhonemeTagGivesItsContentAndAnOverride) {
    const SSMLProcessingResult result = process("Say <phoneme alphabet=\"ipa\" ph=\"k ae  t\"> cat </phoneme> now");
    // The content keeps its surrounding spaces in the text, giving the doubled spaces.
    EXPECT_EQ(result.text, "Say  cat  now");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& entry = result.phoneticOverrides[0];
    // "Say" is the only word before the tag.
    EXPECT_EQ(entry.wordIndex, 1);
    // Splitting at spaces drops the empty run between "ae" and "t".
    EXPECT_EQ(entry.tokens, (Strings{"k", "ae", "t"}));
    // Scalar tokens include every space, one entry per scalar.
    EXPECT_EQ(entry.scalarTokens, (Strings{"k", " ", "a", "e", " ", " ", "t"}));
    EXPECT_EQ(entry.raw, "k ae  t");
    // The override's word is the content trimmed.
    EXPECT_EQ(entry.word, "cat");
}

TEST(SSMLProcessor, PhValueForms) {
    struct Case {
        const char* ph;
        Strings tokens;
        Strings scalarTokens;
    };
    // An empty ph yields one empty token and no scalars, and so does a ph of only spaces. Outer
    // spaces are trimmed from the single token, but a tab is kept inside it. A decomposed "é" is
    // one token but two scalar tokens.
    const std::vector<Case> cases{
        {"t\u0259\u02c8me\u026ato\u028a",
         {"t\u0259\u02c8me\u026ato\u028a"},
         {"t", "\u0259", "\u02c8", "m", "e", "\u026a", "t", "o", "\u028a"}},
        {"", {""}, {}},
        {"  ", {""}, {" ", " "}},
        {" a\tb ", {"a\tb"}, {" ", "a", "\t", "b", " "}},  // a tab is no space to split at
        {"\u00E9", {"\u00E9"}, {"\u00E9"}},
        {"e\u0301", {"e\u0301"}, {"e", "\u0301"}},
    };
    for (const auto& c : cases) {
        const std::string input = std::string("<phoneme ph=\"") + c.ph + "\">w</phoneme>";
        const SSMLProcessingResult result = process(input);
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << input;
        EXPECT_EQ(result.phoneticOverrides[0].tokens, c.tokens) << input;
        EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, c.scalarTokens) << input;
        EXPECT_EQ(result.phoneticOverrides[0].raw, c.ph);
    }
}

TEST(SSMLProcessor, UpperCaseTagAndAttributeNames) {
    const SSMLProcessingResult result = process("<PHONEME PH=\"t ah\">tah</PHONEME>");
    EXPECT_EQ(result.text, "tah");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, (Strings{"t", "ah"}));
}

TEST(SSMLProcessor, WordIndexCountsWordsBeforeTheTag) {
    struct Case {
        std::string before;
        std::int64_t index;
    };
    // U+02BC, U+201B, U+2035 and U+2032 keep "don't" one word. An emoji, even with a skin-tone
    // modifier, counts as a word. A lone "-" is not a word, while a vulgar fraction and
    // Arabic-Indic digits are.
    const std::vector<Case> cases{
        {"", 0},
        {"Hello ", 1},
        {"re", 0},  // glued to the tag: the word the content begins in
        {"Hello world, ", 2},
        {"don't ", 1},
        {"don\u02BCt ", 1},
        {"don\u201Bt ", 1},
        {"don\u2035t ", 1},
        {"don\u2032t ", 1},
        {"don\u2019t ", 2},  // a right single quotation mark splits the word
        {"I \U0001F600 you ", 3},
        {"\U0001F44D\U0001F3FD! ", 1},
        {"#1 * 2 ", 3},  // "#" and "*" are emoji characters
        {"caf\u00E9 ", 1},
        {"cafe\u0301 ", 1},
        {"\u00BD cup ", 2},
        {"\u0663\u0664 ", 1},
        {"a - b ", 2},
        {"\n\nline ", 1},
        // U+0600 joins the "<" after it into one character of the whole text; before the tag it is
        // a character of its own that ends the word.
        {"abc\u0600", 1},
    };
    for (const auto& c : cases) {
        // The tag is always followed by " tail", so only the prefix varies the index.
        const SSMLProcessingResult result = process(c.before + "<phoneme ph=\"x\">w</phoneme> tail");
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.before;
        EXPECT_EQ(result.phoneticOverrides[0].wordIndex, c.index) << c.before;
    }
}

TEST(SSMLProcessor, SeveralTagsAreSortedByWordIndex) {
    const SSMLProcessingResult result =
        process("A <phoneme ph=\"b\">bee</phoneme> and <phoneme ph=\"s iy\">sea</phoneme>.");
    EXPECT_EQ(result.text, "A bee and sea.");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.phoneticOverrides[0].word, "bee");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);
    EXPECT_EQ(result.phoneticOverrides[1].word, "sea");
    // Counted over the text before the tag as written: the first tag's markup adds "phoneme",
    // "ph", "b", "bee" and "phoneme" to "A" and "and".
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 7);
}

TEST(SSMLProcessor, AdjacentTagsCountTheEarlierMarkup) {
    const SSMLProcessingResult result = process("x<phoneme ph=\"1\">a</phoneme><phoneme ph=\"2\">b</phoneme>");
    EXPECT_EQ(result.text, "xab");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "1");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
    // "x", "phoneme", "ph", "1", "a" and "phoneme" have ended before the second tag.
    EXPECT_EQ(result.phoneticOverrides[1].raw, "2");
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 6);
}

TEST(SSMLProcessor, MixedTagsAreRewrittenInPlace) {
    // All three tag kinds in one input; only the phoneme tag adds an override.
    const SSMLProcessingResult result = process(
        "<sub alias=\"Doctor\">Dr.</sub> Smith at <say-as interpret-as=\"time\">10:05</say-as> said "
        "<phoneme ph=\"h ai\">hi</phoneme>");
    EXPECT_EQ(result.text, "Doctor Smith at ten oh five said hi");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].word, "hi");
}

TEST(SSMLProcessor, IllFormedBytesDoNotDisturbTheTags) {
    const SSMLProcessingResult result = process("\xFF<phoneme ph=\"a\xC3\">w</phoneme>\xFE");
    // Ill-formed bytes outside the tags are copied through as the same raw bytes.
    EXPECT_EQ(result.text, "\xFFw\xFE");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    // The raw ph keeps the truncated 0xC3 byte, while the scalar split replaces it with U+FFFD.
    EXPECT_EQ(result.phoneticOverrides[0].raw, "a\xC3");
    EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, (Strings{"a", "\uFFFD"}));
    // The stray leading byte counts as no word before the tag.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
}
