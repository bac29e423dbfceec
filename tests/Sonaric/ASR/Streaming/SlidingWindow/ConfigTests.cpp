/*
 * Checks SlidingWindowAsrConfig: its presets and factory helpers, how it turns seconds into 16 kHz
 * sample counts, and the messages validate() throws for geometry it cannot use. It also checks the
 * descriptions SlidingWindowAsrError gives, and where update tokens come from. Each validation
 * case goes through validationMessage, which also checks the error's case and its description
 * prefix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"

using namespace sonaric;

namespace {

// Changes only the three geometry fields of the default config.
SlidingWindowAsrConfig withGeometry(double left, double chunk, double right) {
    SlidingWindowAsrConfig config;
    config.leftContextSeconds = left;
    config.chunkSeconds = chunk;
    config.rightContextSeconds = right;
    return config;
}

// Returns the message of the invalidConfiguration error that validate() throws, or an empty string
// when validate() accepts. Any other exception escapes into the test.
std::string validationMessage(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
        EXPECT_EQ(e.errorDescription(), "Invalid configuration: " + e.message());
        return e.message();
    }
    return "";
}

}  // namespace

TEST(SlidingWindowAsrConfig, PresetsAndCustom) {
    const auto& d = SlidingWindowAsrConfig::defaultConfig();
    // 240000 samples is 15 s at 16 kHz, the maximum input that the validation messages name.
    EXPECT_EQ(d.windowSamples(), 240000);
    EXPECT_DOUBLE_EQ(d.confirmationThreshold, 0.85);
    EXPECT_DOUBLE_EQ(d.hypothesisChunkSeconds, 2.0);
    const auto& s = SlidingWindowAsrConfig::streaming();
    EXPECT_EQ(s.windowSamples(), 240000);
    EXPECT_DOUBLE_EQ(s.confirmationThreshold, 0.8);
    EXPECT_DOUBLE_EQ(s.hypothesisChunkSeconds, 1.0);
    EXPECT_NO_THROW(d.validate());
    EXPECT_NO_THROW(s.validate());

    // These pin custom's hypothesis chunk: 1.5 gives 0.75, while 4.0 and NaN both give 1.0.
    EXPECT_DOUBLE_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).hypothesisChunkSeconds, 0.75);
    EXPECT_DOUBLE_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
    EXPECT_DOUBLE_EQ(SlidingWindowAsrConfig::custom(std::nan(""), 0.9).hypothesisChunkSeconds, 1.0);
    // make takes the threshold first and the chunk length second.
    const auto swapped = SlidingWindowAsrConfig::make(0.7, 3.0);
    EXPECT_DOUBLE_EQ(swapped.chunkSeconds, 3.0);
    EXPECT_DOUBLE_EQ(swapped.confirmationThreshold, 0.7);

    const auto withLanguage = d.applying(std::optional<Language>(Language::english));
    EXPECT_EQ(withLanguage.language, Language::english);
    // Applying an empty optional clears a language that was set earlier.
    EXPECT_FALSE(withLanguage.applying(std::optional<Language>()).language.has_value());
    TdtConfig tdt;
    tdt.blankId = 1024;
    EXPECT_EQ(d.applying(tdt).asrConfig().tdtConfig.blankId, 1024);
    EXPECT_EQ(d.asrConfig().tdtConfig, TdtConfig::defaultConfig());
}

TEST(SlidingWindowAsrConfig, ProductsAreTruncatedOneByOne) {
    // 0.00003 s is 0.48 samples, which truncates to 0 on its own, so only 11 s × 16000 = 176000
    // remains. The second line adds 40000 + 176000 + 32000 = 248000.
    EXPECT_EQ(withGeometry(0.00003, 11.0, 0.00003).windowSamples(), 176000);
    EXPECT_EQ(withGeometry(2.5, 11.0, 2.0).windowSamples(), 248000);
}

TEST(SlidingWindowAsrConfig, ValidationMessages) {
    EXPECT_EQ(validationMessage(withGeometry(2.5, 11.0, 2.0)),
              "leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) exceeds the "
              "model's maximum input of 15.0s (240000 samples at 16 kHz)");
    // 3 + 11 + 2 = 16 s, or 256000 samples.
    EXPECT_EQ(validationMessage(withGeometry(3.0, 11.0, 2.0)),
              "leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) exceeds the "
              "model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

// Values the window loops cannot work with are refused instead of spinning or converting undefinedly.
TEST(SlidingWindowAsrConfig, RefusesDegenerateGeometry) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        SlidingWindowAsrConfig config;
        const char* message;
    } cases[] = {
        {withGeometry(2.0, 0.0, 2.0), "chunkSeconds = 0.0s is shorter than one sample at 16 kHz"},
        {withGeometry(2.0, 0.00003, 2.0), "chunkSeconds = 3e-05s is shorter than one sample at 16 kHz"},
        {withGeometry(-1.0, 11.0, 2.0), "leftContextSeconds = -1.0s is negative"},
        {withGeometry(2.0, 11.0, -0.5), "rightContextSeconds = -0.5s is negative"},
        {withGeometry(2.0, std::nan(""), 2.0), "chunkSeconds = nan is not a finite number"},
        {withGeometry(inf, 11.0, 2.0), "leftContextSeconds = inf is not a finite number"},
        {withGeometry(1e300, 1.0, 1.0),
         "leftContextSeconds + chunkSeconds + rightContextSeconds = 1e+300s (9223372036854775807 samples) exceeds "
         "the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
    };
    // 1e300 s cannot become a sample count, so the message shows the largest int64 instead. 3e-05
    // s is 0.48 samples, less than one, which is refused like a zero chunk.
    for (const auto& c : cases) EXPECT_EQ(validationMessage(c.config), c.message);
    auto threshold = SlidingWindowAsrConfig::defaultConfig();
    // The threshold must be finite too, with the geometry left valid.
    threshold.confirmationThreshold = std::nan("");
    EXPECT_EQ(validationMessage(threshold), "confirmationThreshold = nan is not a finite number");
}

TEST(SlidingWindowAsrError, Descriptions) {
    EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).errorDescription(),
              "A stream already exists for source: system");
    EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().errorDescription(), "ASR models have not been loaded");
    EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().errorDescription(), "Audio buffer overflow occurred");
    // A wrapping error puts the inner error's description after its own prefix, and describing()
    // nests the case names.
    const auto inner = std::make_exception_ptr(SlidingWindowAsrError::modelsNotLoaded());
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(inner).errorDescription(),
              "Model processing failed: ASR models have not been loaded");
    EXPECT_EQ(SlidingWindowAsrError::audioBufferProcessingFailed(inner).errorDescription(),
              "Audio buffer processing failed: ASR models have not been loaded");
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(inner).describing(),
              "modelProcessingFailed(modelsNotLoaded)");
}

TEST(SlidingWindowTranscriptionUpdate, TokensComeFromTimings) {
    SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {1, 2};
    // tokens() ignores tokenIds and reads each timing's piece, so it stays empty until timings are
    // set.
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {TokenTiming{"▁a", 1, 0, 0.08, 1}, TokenTiming{"b", 2, 0.08, 0.16, 1}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"▁a", "b"}));
}
