/*
 * Fixes what every KokoroAneError factory produces: the Case tag, the what() message built from
 * the arguments, and the payload accessors (texts, integers, variant, available voices, underlying
 * exception), plus the describing() form. Messages are compared as whole strings, so any change of
 * wording must be made here too. The first test covers every factory once through a table; the
 * second reads the stored arguments back.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric {
namespace {

// One table row: the error built by a factory, the Case it must report and its exact what() text.
struct DescriptionCase {
    KokoroAneError error;
    KokoroAneError::Case expectedCase;
    const char* expected;
};

TEST(KokoroAneErrorTest, EveryCaseReadsItsFixedText) {
    // voiceNotFound joins the voices with ", ", so one voice prints alone, two print as "ef_dora,
    // em_alex", and an empty list leaves "Available: " with its trailing space.
    const DescriptionCase cases[] = {
        {KokoroAneError::modelNotLoaded("vocab.json"), KokoroAneError::Case::modelNotLoaded,
         "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("HTTP 404"), KokoroAneError::Case::downloadFailed,
         "KokoroAne download failed: HTTP 404"},
        {KokoroAneError::vocabMissing("/tmp/kokoro/vocab.json"), KokoroAneError::Case::vocabMissing,
         "KokoroAne vocab.json not found at /tmp/kokoro/vocab.json."},
        {KokoroAneError::vocabParseFailed("/tmp/kokoro/vocab.json", "expected top-level JSON object"),
         KokoroAneError::Case::vocabParseFailed,
         "KokoroAne vocab.json at /tmp/kokoro/vocab.json is malformed: expected top-level JSON object"},
        {KokoroAneError::voicePackMissing("/m/af_heart.bin"), KokoroAneError::Case::voicePackMissing,
         "KokoroAne voice pack not found at /m/af_heart.bin."},
        {KokoroAneError::voiceNotFound("xx", KokoroAneVariant::french, {"ff_siwis"}),
         KokoroAneError::Case::voiceNotFound,
         "KokoroAne voice 'xx' is not available for the french variant. Available: ff_siwis"},
        {KokoroAneError::voiceNotFound("xx", KokoroAneVariant::spanish, {"ef_dora", "em_alex"}),
         KokoroAneError::Case::voiceNotFound,
         "KokoroAne voice 'xx' is not available for the spanish variant. Available: ef_dora, em_alex"},
        {KokoroAneError::voiceNotFound("xx", KokoroAneVariant::japanese, {}), KokoroAneError::Case::voiceNotFound,
         "KokoroAne voice 'xx' is not available for the japanese variant. Available: "},
        {KokoroAneError::invalidVoicePack("bad"), KokoroAneError::Case::invalidVoicePack,
         "KokoroAne voice pack is invalid: bad"},
        {KokoroAneError::phonemeSequenceTooLong(511), KokoroAneError::Case::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 511 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("empty"), KokoroAneError::Case::inputProcessingFailed,
         "KokoroAne input processing failed: empty"},
        {KokoroAneError::acousticFramesExceedCap(2100, 2000), KokoroAneError::Case::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2100 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("boom"))),
         KokoroAneError::Case::predictionFailed, "KokoroAne stage 'vocoder' failed: boom"},
        {KokoroAneError::unexpectedOutputShape("tail", "[1, 2]", "[1, 3]"), KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {KokoroAneError::nonFiniteModelOutput("noise", "x"), KokoroAneError::Case::nonFiniteModelOutput,
         "KokoroAne stage 'noise' returned non-finite values in 'x'. The CoreML runtime mis-executed the model "
         "on this OS (seen on iOS 27 betas)."},
        {KokoroAneError::audioConversionFailed("no samples"), KokoroAneError::Case::audioConversionFailed,
         "KokoroAne audio conversion failed: no samples"},
    };
    // SCOPED_TRACE prints the expected message, so a failing row is identified by its text.
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.error.errorCase(), c.expectedCase);
        EXPECT_EQ(std::string(c.error.what()), c.expected);
        // rfind with start position 0 can only match at the front, so this checks that every
        // message begins with "KokoroAne ".
        EXPECT_EQ(std::string(c.error.what()).rfind("KokoroAne ", 0), 0u);
    }
}

TEST(KokoroAneErrorTest, PayloadsStayReadable) {
    const KokoroAneError notFound = KokoroAneError::voiceNotFound("xx", KokoroAneVariant::french, {"ff_siwis"});
    // voiceNotFound keeps the requested voice in texts and the voice list apart, in available.
    EXPECT_EQ(notFound.texts(), std::vector<std::string>{"xx"});
    EXPECT_EQ(notFound.variant(), KokoroAneVariant::french);
    EXPECT_EQ(notFound.available(), std::vector<std::string>{"ff_siwis"});
    // describing() is a debug form, the case name with its arguments and quoted strings, and is
    // distinct from the sentence in what().
    EXPECT_EQ(notFound.describing(), "voiceNotFound(\"xx\", variant: french, available: [\"ff_siwis\"])");

    const KokoroAneError cap = KokoroAneError::acousticFramesExceedCap(2100, 2000);
    // acousticFramesExceedCap stores both numbers as 64-bit integers in argument order: frames
    // first, then the cap.
    EXPECT_EQ(cap.integers(), (std::vector<std::int64_t>{2100, 2000}));
    EXPECT_EQ(cap.describing(), "acousticFramesExceedCap(2100, 2000)");

    const KokoroAneError parse = KokoroAneError::vocabParseFailed("/a/vocab.json", "detail");
    // vocabParseFailed keeps its two strings in order: the path, then the detail.
    EXPECT_EQ(parse.texts(), (std::vector<std::string>{"/a/vocab.json", "detail"}));

    const auto underlying = std::make_exception_ptr(std::runtime_error("boom"));
    const KokoroAneError failed = KokoroAneError::predictionFailed("albert", underlying);
    // underlying() hands back an exception_ptr equal to the one passed in, so callers can rethrow
    // the original exception; what() takes its message, as "boom" shows in the table above.
    EXPECT_EQ(failed.underlying(), underlying);
}

}  // namespace
}  // namespace sonaric
