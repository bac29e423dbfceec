// The NeuTTS prompt: normalisation, the neutral and emotion layouts, the order of its errors, the
// window limit, reference codes, and the mapping of generated tokens back to codes.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/DecodingError.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "tests/Sonaric/TTS/NeuTTS/NeuTtsTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace neutts_prompt_tests {

namespace P = NeuTtsPrompt;
using Ids = std::vector<std::int64_t>;
using nlohmann::json;

// Fixture whose tokenizers come from JSON documents written into a temporary folder. `standard` is
// built from the standard document, and `reference` pairs codes 1 and 2 with the transcript "ok".
struct NeuTtsPromptTest : ::testing::Test {
    std::shared_ptr<NeuTtsBpeTokenizer> tokenizer(const json& document) {
        neuttstest::writeText(folder / "tokenizer.json", document.dump());
        return std::make_shared<NeuTtsBpeTokenizer>(folder / "tokenizer.json");
    }
    // Builds "hi" with a tokenizer made from `document` and returns the PromptError that the build
    // throws.
    P::PromptError buildError(const json& document, std::string_view emotion, const P::SpeakerReference& reference) {
        const auto t = tokenizer(document);
        return neuttstest::errorOf<P::PromptError>([&] { P::build("hi", reference, emotion, *t); });
    }
    // Declared before `standard` because members initialise in declaration order, and `standard`'s
    // initialiser writes its tokenizer file into this folder.
    testing::TemporaryDirectory folder;
    std::shared_ptr<NeuTtsBpeTokenizer> standard = tokenizer(neuttstest::standardTokenizer());
    P::SpeakerReference reference{{1, 2}, "ok"};
};

TEST_F(NeuTtsPromptTest, NeutralJoinsTranscriptAndTextWithOneSpace) {
    // "ok hi": "ok", " hi" (the space as 26); then the framing and the codes as s0 + c.
    EXPECT_EQ(P::build("hi", reference, "neutral", *standard), (Ids{30, 14, 10, 26, 7, 8, 31, 32, 41, 42}));
}

// Each marker takes the place that the joining space (26) holds in the neutral prompt, so
// transcript and text are encoded apart with no space: 38 for sad, 34 for angry, 39 for surprised,
// and the rest is unchanged.
TEST_F(NeuTtsPromptTest, EmotionMarkerSitsBetweenSeparatelyEncodedTexts) {
    EXPECT_EQ(P::build("hi", reference, "sad", *standard), (Ids{30, 14, 10, 38, 7, 8, 31, 32, 41, 42}));
    EXPECT_EQ(P::build("hi", reference, "angry", *standard), (Ids{30, 14, 10, 34, 7, 8, 31, 32, 41, 42}));
    EXPECT_EQ(P::build("hi", reference, "surprised", *standard), (Ids{30, 14, 10, 39, 7, 8, 31, 32, 41, 42}));
}

// Build checks the emotion name, then the emotion marker, then the speech token, then the framing
// tokens, and the first failure is the one reported.
TEST_F(NeuTtsPromptTest, ErrorsComeInStepOrder) {
    // Emotion names match case-sensitively: "Happy" is refused while "happy" is in the list.
    const auto happy = neuttstest::errorOf<P::PromptError>([&] { P::build("hi", reference, "Happy", *standard); });
    EXPECT_EQ(happy.errorCase(), P::PromptError::Case::unknownEmotion);
    EXPECT_EQ(happy.errorDescription(),
              "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    // Before any lookup: even a tokenizer without any special token reports the emotion first.
    EXPECT_EQ(buildError(json{{"model", {{"vocab", json::object()}, {"merges", json::array()}}}}, "calm", reference)
                  .errorCase(),
              P::PromptError::Case::unknownEmotion);

    // Drops <|speech_0|> as well as <|SAD|>, so one tokenizer shows which of the two lookups comes
    // first.
    auto withoutSadOrSpeech = neuttstest::tokenizerWithout("<|SAD|>");
    for (auto it = withoutSadOrSpeech["added_tokens"].begin(); it != withoutSadOrSpeech["added_tokens"].end(); ++it)
        if ((*it)["content"] == "<|speech_0|>") {
            // The break is needed because erase invalidates `it`.
            withoutSadOrSpeech["added_tokens"].erase(it);
            break;
        }
    // The marker lookup comes first, so <|SAD|> is reported even though <|speech_0|> is also
    // missing.
    const auto sad = buildError(withoutSadOrSpeech, "sad", reference);
    EXPECT_EQ(sad, P::PromptError::missingSpecialToken("<|SAD|>"));
    EXPECT_EQ(sad.errorDescription(), "Special token <|SAD|> missing from tokenizer vocabulary");
    // Neutral needs no marker, so the missing speech token is next; then the framing tokens in order.
    EXPECT_EQ(buildError(withoutSadOrSpeech, "neutral", reference),
              P::PromptError::missingSpecialToken("<|speech_0|>"));
    auto withoutFraming = neuttstest::tokenizerWithout("<|TEXT_PROMPT_END|>");
    // With the marker and speech tokens present, the framing token is the first gap found.
    EXPECT_EQ(buildError(withoutFraming, "neutral", reference),
              P::PromptError::missingSpecialToken("<|TEXT_PROMPT_END|>"));
    // The lookup takes the vocabulary when there is no added token.
    withoutFraming["model"]["vocab"]["<|TEXT_PROMPT_END|>"] = 31;
    // Put back as a plain vocabulary entry under the standard id 31, the token yields a prompt
    // identical to the standard one.
    EXPECT_EQ(P::build("hi", reference, "neutral", *tokenizer(withoutFraming)),
              P::build("hi", reference, "neutral", *standard));
}

// Four framing and space ids plus 764 codes fill the 768-id window exactly, and one more code
// overflows it.
TEST_F(NeuTtsPromptTest, WindowHolds768Ids) {
    // An empty transcript and text encode to the one space: 4 ids besides the codes.
    P::SpeakerReference longReference{Ids(764, 3), ""};
    const auto prompt = P::build("", longReference, "neutral", *standard);
    EXPECT_EQ(prompt.size(), 768u);
    // The last id is code 3 shifted by the speech base 40.
    EXPECT_EQ(prompt.back(), 43);
    longReference.codes.push_back(3);
    const auto error = neuttstest::errorOf<P::PromptError>([&] { P::build("", longReference, "neutral", *standard); });
    // The error carries the prompt's length and the window size.
    EXPECT_EQ(error, P::PromptError::promptTooLong(769, 768));
    EXPECT_EQ(error.errorDescription(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

// Curly quotes become ASCII quotes, and fullwidth letters and the fi ligature fold to plain
// letters.
TEST_F(NeuTtsPromptTest, CurlyQuotesAndCompatibilityFormsAreNormalised) {
    EXPECT_EQ(P::normalize("\u2018\uFF48\uFF49\u2019 \u201Cok\u201D \uFB01"), "'hi' \"ok\" fi");
    // The transcript is normalised as well as the text, so both prompts come out equal.
    const P::SpeakerReference curly{{}, "\u201C\uFF4F\uFF4B\u201D"};
    const P::SpeakerReference plain{{}, "\"ok\""};
    EXPECT_EQ(P::build("it\u2019s", curly, "neutral", *standard), P::build("it's", plain, "neutral", *standard));
    // No codes: the prompt ends with the speech-generation start.
    EXPECT_EQ(P::build("it\u2019s", curly, "neutral", *standard).back(), 32);
}

// Codes must lie in 0…65535. Each rejected value is named in the error, including the first value
// above the range and the int64 maximum.
TEST_F(NeuTtsPromptTest, ReferenceCodesMustNameSpeechTokens) {
    for (const std::int64_t code : {std::int64_t{-1}, std::int64_t{65536}, std::numeric_limits<std::int64_t>::max()}) {
        const P::SpeakerReference bad{{0, code}, "ok"};
        EXPECT_EQ(neuttstest::errorOf<P::PromptError>([&] { P::build("hi", bad, "neutral", *standard); }),
                  P::PromptError::invalidReferenceCode(code));
    }
    // 65535, the top of the range, is accepted and becomes 40 + 65535.
    const P::SpeakerReference last{{65535}, "ok"};
    EXPECT_EQ(P::build("hi", last, "neutral", *standard).back(), 40 + 65535);
    // An s0 so large that s0 + c would overflow.
    auto huge = neuttstest::standardTokenizer();
    for (auto& token : huge["added_tokens"])
        if (token["content"] == "<|speech_0|>") token["id"] = std::numeric_limits<std::int64_t>::max() - 10;
    const P::SpeakerReference eleven{{10, 11}, "ok"};
    EXPECT_EQ(neuttstest::errorOf<P::PromptError>([&] { P::build("hi", eleven, "neutral", *tokenizer(huge)); }),
              P::PromptError::invalidReferenceCode(11));
}

// speechCodes keeps ids from s0 (40) to s0 + 65535 and subtracts s0. From this input, 40 gives 0,
// 40 + 65535 gives 65535 and 45 gives 5; 40 + 65536, 39, 33 and 7 are dropped.
TEST_F(NeuTtsPromptTest, SpeechCodesKeepTheSpeechRangeOnly) {
    EXPECT_TRUE(P::speechCodes({}, *standard).empty());
    const Ids generated{40, 40 + 65535, 40 + 65536, 39, 33, 7, 45};
    EXPECT_EQ(P::speechCodes(generated, *standard), (Ids{0, 65535, 5}));
    // The speech token is looked up even when ids are present, so its absence is an error here
    // too.
    const auto without = tokenizer(neuttstest::tokenizerWithout("<|speech_0|>"));
    EXPECT_EQ(neuttstest::errorOf<P::PromptError>([&] { P::speechCodes(generated, *without); }),
              P::PromptError::missingSpecialToken("<|speech_0|>"));
    // Ids far from s0 on either side do not overflow the comparison.
    const Ids extremes{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    EXPECT_TRUE(P::speechCodes(extremes, *standard).empty());
}

// fromJson needs an integer "codes" array and a "text" string and ignores other keys. toJson
// writes only those two keys, compactly, codes first.
TEST_F(NeuTtsPromptTest, SpeakerReferenceFileFormat) {
    const auto reference = P::SpeakerReference::fromJson(R"({"text": "hello", "extra": 1, "codes": [5, 0, 65535]})");
    EXPECT_EQ(reference, (P::SpeakerReference{{5, 0, 65535}, "hello"}));
    EXPECT_EQ(reference.toJson(), R"({"codes":[5,0,65535],"text":"hello"})");
    EXPECT_THROW(P::SpeakerReference::fromJson(R"({"text": "hello"})"), platform::DecodingError);
    EXPECT_THROW(P::SpeakerReference::fromJson(R"({"codes": [1]})"), platform::DecodingError);
    EXPECT_THROW(P::SpeakerReference::fromJson(R"({"codes": [1.5], "text": ""})"), platform::DecodingError);
    EXPECT_THROW(P::SpeakerReference::fromJson(R"([1])"), platform::DecodingError);
    // Malformed JSON throws, but the test does not fix the error type.
    EXPECT_ANY_THROW(P::SpeakerReference::fromJson(R"({"codes": )"));
}

// The unknown-speaker error lists the four presets; describing() gives the case name with the
// quoted argument.
TEST(NeuTtsPromptErrorTest, SpeakerDescriptionListsThePresets) {
    EXPECT_EQ(P::PromptError::unknownSpeaker("anna").errorDescription(),
              "Unknown speaker 'anna'. Available: emily, paul, sophie, steven");
    EXPECT_EQ(P::PromptError::unknownSpeaker("anna").describing(), "unknownSpeaker(\"anna\")");
}

}  // namespace neutts_prompt_tests
}  // namespace sonaric
