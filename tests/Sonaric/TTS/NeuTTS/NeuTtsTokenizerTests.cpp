// The NeuTTS constants and the byte-level BPE tokenizer: reading "tokenizer.json" (its errors, the
// merge forms, added tokens, the split pattern's sources) and encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsManager.hpp"
#include "tests/Sonaric/TTS/NeuTTS/NeuTtsTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace neutts_tokenizer_tests {

namespace C = NeuTtsConstants;
using Tokenizer = NeuTtsBpeTokenizer;
using nlohmann::json;

TEST(NeuTtsConstantsTest, ValuesAndVocabularies) {
    EXPECT_EQ(C::sampleRate, 24000);
    EXPECT_EQ(C::hopLength, 480);
    EXPECT_EQ(C::codebookSize, 65536);
    EXPECT_EQ(C::prefillLength, 768);
    EXPECT_EQ(C::maxContext, 2048);
    EXPECT_EQ(C::maxCodecCodes, 2000);
    EXPECT_EQ(C::temperature, 1.0f);
    EXPECT_EQ(C::topK, 50);
    EXPECT_EQ(C::minNewTokens, 50);
    EXPECT_EQ(C::layerCount, 28);
    EXPECT_EQ(C::kvHeads, 4);
    EXPECT_EQ(C::headDim, 128);
    EXPECT_EQ(C::layerCacheElements, 1048576);
    EXPECT_EQ(std::vector<std::string_view>(C::speakers.begin(), C::speakers.end()),
              (std::vector<std::string_view>{"emily", "paul", "sophie", "steven"}));
    EXPECT_EQ(std::vector<std::string_view>(C::emotions.begin(), C::emotions.end()),
              (std::vector<std::string_view>{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"}));
    EXPECT_EQ(C::defaultSpeaker, "emily");
    EXPECT_EQ(C::defaultEmotion, "neutral");
    // A new manager holds no models; its audio is always at the engine's rate.
    const NeuTtsManager manager;
    EXPECT_FALSE(manager.models().has_value());
    EXPECT_EQ(NeuTtsManager::Audio{}.sampleRate, 24000);
}

struct NeuTtsTokenizerTest : ::testing::Test {
    Tokenizer load(const json& document) { return loadText(document.dump()); }
    Tokenizer loadText(const std::string& text) {
        neuttstest::writeText(folder / "tokenizer.json", text);
        return Tokenizer(folder / "tokenizer.json");
    }
    std::string failure(const std::string& text) {
        neuttstest::writeText(folder / "tokenizer.json", text);
        return neuttstest::errorOf<Tokenizer::TokenizerError>([&] { Tokenizer(folder / "tokenizer.json"); })
            .errorDescription();
    }
    static json withModel(json vocab, json merges) {
        return {{"model", {{"vocab", std::move(vocab)}, {"merges", std::move(merges)}}}};
    }
    testing::TemporaryDirectory folder;
};

TEST_F(NeuTtsTokenizerTest, StructuralFaultsAreMalformed) {
    struct Case {
        const char* text;
        const char* description;
    } cases[] = {
        {R"([1, 2])", "Malformed tokenizer.json: root is not an object"},
        {R"({"model": {"merges": []}})", "Malformed tokenizer.json: missing model.vocab"},
        {R"({"model": {"vocab": [], "merges": []}})", "Malformed tokenizer.json: missing model.vocab"},
        {R"({"vocab": {}, "merges": []})", "Malformed tokenizer.json: missing model.vocab"},
        {R"({"model": {"vocab": {"a": 0}}})", "Malformed tokenizer.json: missing model.merges"},
        {R"({"model": {"vocab": {"a": 0}, "merges": "a b"}})", "Malformed tokenizer.json: missing model.merges"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.description) << c.text;
    // Parse and file errors pass through as they are.
    EXPECT_THROW(loadText("{\"model\": "), platform::Error);
    EXPECT_ANY_THROW(Tokenizer(folder / "absent.json"));
    // A split pattern that does not compile is the pattern's error.
    auto document = withModel({{"a", 0}}, json::array());
    document["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
    EXPECT_ANY_THROW(load(document));
}

TEST_F(NeuTtsTokenizerTest, MergesAsStringsAndPairsKeepTheirPositions) {
    const auto tokenizer = load(withModel(
        {{"a", 0}, {"b", 1}, {"ab", 2}, {"x", 1.5}, {"y", "3"}, {"z", true}},
        json::array({"a b", json::array({"b", "c", "d"}), json::array({"c", "d"}), 7, json::array({"e", 1}), "a b"})));
    // The triple, the number and the pair with a number are skipped but use up positions 1, 3 and 4;
    // the repeated "a b" takes its later rank.
    EXPECT_EQ(tokenizer.mergeRank().size(), 2u);
    EXPECT_EQ(tokenizer.mergeRank().at("c d"), 2);
    EXPECT_EQ(tokenizer.mergeRank().at("a b"), 5);
    // Only integer ids enter the vocabulary.
    EXPECT_EQ(tokenizer.vocab().size(), 3u);
    EXPECT_FALSE(tokenizer.tokenId("x"));
    EXPECT_FALSE(tokenizer.tokenId("y"));
    EXPECT_FALSE(tokenizer.tokenId("z"));
    EXPECT_EQ(tokenizer.encode("ab ba"), (std::vector<std::int64_t>{2, 1, 0}));
}

TEST_F(NeuTtsTokenizerTest, LeftmostLowestRankMergesFirst) {
    const auto tokenizer = load(withModel({{"a", 0}, {"aa", 1}}, json::array({"a a"})));
    EXPECT_EQ(tokenizer.applyMerges({"a", "a", "a"}), (std::vector<std::string>{"aa", "a"}));
    EXPECT_EQ(tokenizer.encode("aaa"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(tokenizer.encode("").empty());
    // "aaaa" merges to "aa" "aa"; "b" has no id and is dropped without a replacement.
    EXPECT_EQ(tokenizer.encode("aaaa b"), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(NeuTtsTokenizerTest, AddedTokensArePreferredButNotSplitOut) {
    auto document = withModel({{"<|x|>", 5}, {"a", 0}}, json::array());
    document["added_tokens"] = json::array({{{"content", "<|x|>"}, {"id", 9}},
                                            {{"content", "<|y|>"}, {"id", "10"}},
                                            {{"content", "<|z|>"}, {"id", 11}},
                                            {{"content", "<|z|>"}, {"id", 12}}});
    const auto tokenizer = load(document);
    EXPECT_EQ(tokenizer.tokenId("<|x|>"), 9);
    EXPECT_FALSE(tokenizer.tokenId("<|y|>"));
    EXPECT_EQ(tokenizer.tokenId("<|z|>"), 12);
    EXPECT_EQ(tokenizer.tokenId("a"), 0);
    EXPECT_FALSE(tokenizer.tokenId("b"));
    // In text the special token is ordinary text, split into "<|", "x" and "|>", none of them in the
    // vocabulary.
    EXPECT_TRUE(tokenizer.encode("<|x|>").empty());
    // A list that is not all objects gives no added tokens.
    document["added_tokens"] = json::array({{{"content", "<|x|>"}, {"id", 9}}, 3});
    EXPECT_EQ(load(document).tokenId("<|x|>"), 5);
}

TEST_F(NeuTtsTokenizerTest, SplitPatternSources) {
    auto document = withModel({{"a", 0}, {"b", 1}}, json::array());
    EXPECT_EQ(Tokenizer::defaultSplitPattern.size(), 110u);
    EXPECT_EQ(load(document).splitRegex().pattern(), Tokenizer::defaultSplitPattern);
    EXPECT_EQ(load(document).splitRegex().options(), 0u);

    document["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "[ab]"}}}};
    EXPECT_EQ(load(document).splitRegex().pattern(), "[ab]");

    document["pre_tokenizer"] = {{"type", "Sequence"},
                                 {"pretokenizers", json::array({{{"type", "ByteLevel"}},
                                                                {{"type", "Split"}, {"pattern", {{"Regex", "b+"}}}},
                                                                {{"type", "Split"}, {"pattern", {{"Regex", "a"}}}}})}};
    const auto sequence = load(document);
    EXPECT_EQ(sequence.splitRegex().pattern(), "b+");
    // Only the matches are encoded: the "a" between them is ignored.
    EXPECT_EQ(sequence.encode("bab"), (std::vector<std::int64_t>{1, 1}));

    document["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", json::array({{{"type", "ByteLevel"}}})}};
    EXPECT_EQ(load(document).splitRegex().pattern(), Tokenizer::defaultSplitPattern);
    document["pre_tokenizer"] = "Split";
    EXPECT_EQ(load(document).splitRegex().pattern(), Tokenizer::defaultSplitPattern);
}

TEST_F(NeuTtsTokenizerTest, DefaultPatternSplitsAsByteLevelPieces) {
    const auto tokenizer = load(neuttstest::standardTokenizer());
    // "it's ok." gives the pieces "it", "'s", " ok", "." ; the space becomes "Ġ" (26).
    EXPECT_EQ(tokenizer.encode("it's ok."), (std::vector<std::int64_t>{8, 19, 28, 18, 26, 14, 10, 27}));
    EXPECT_EQ(tokenizer.byteLevelCharacters("a \xC3\xA9"),
              (std::vector<std::string>{"a", "\u0120", "\u00C3", "\u00A9"}));
    EXPECT_EQ(tokenizer.tokenId("<|speech_0|>"), neuttstest::speechZero);
}

}  // namespace neutts_tokenizer_tests
}  // namespace sonaric
