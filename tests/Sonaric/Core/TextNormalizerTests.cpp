/*
 * Checks the text normalizer when no normalization engine is linked. shared() must always return
 * one object, and every normalize variant must return its input unchanged. A result carrying text
 * and metrics must come back equal, rule calls must add nothing, and each addRule call must log
 * one error-type record under the ITN category.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/ASRPerformanceMetrics.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/TextNormalizer.hpp"

using sonaric::TextNormalizer;

namespace {

// A result type with text and optional metrics, used to check that normalizing a result keeps both
// fields.
struct FakeResult {
    std::string text;
    std::optional<sonaric::ASRPerformanceMetrics> performanceMetrics;
};

}  // namespace

TEST(TextNormalizer, EveryOperationHandsItsInputBack) {
    const TextNormalizer& normalizer = TextNormalizer::shared();
    // Two calls to shared() must return the same address.
    EXPECT_EQ(&normalizer, &TextNormalizer::shared());
    const std::string text = "twenty five dollars";
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4u), text);
    EXPECT_EQ(normalizer.tnNormalizeSentence(text), text);
    EXPECT_EQ(normalizer.tnNormalize(text), text);
    const FakeResult result{"one two", sonaric::ASRPerformanceMetrics{.rtfx = 3, .gpuUtilization = std::nullopt}};
    const FakeResult same = normalizer.normalize(result);
    EXPECT_EQ(same.text, "one two");
    EXPECT_EQ(same.performanceMetrics, result.performanceMetrics);
    EXPECT_FALSE(normalizer.removeRule("one"));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.version().has_value());
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_FALSE(normalizer.isTnAvailable());
}

TEST(TextNormalizer, AddRuleWarnsOncePerCallAndAddsNothing) {
    // Console mirroring is turned off only while the rules are touched, and is turned back on
    // before the records are checked.
    sonaric::AppLogger::setMirrorsToConsole(false);
    platform::logging::CaptureSink sink;
    TextNormalizer::shared().addRule("one", "1");
    TextNormalizer::shared().addRule("two", "2");
    TextNormalizer::shared().clearRules();
    sonaric::AppLogger::setMirrorsToConsole(true);
    const auto records = sink.records();
    // Two addRule calls give two records; clearRules adds none.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.category, "ITN");
        EXPECT_EQ(record.type, platform::logging::LogType::error);  // warnings are error-type records
        EXPECT_EQ(record.message, "addRule ignored: NemoTextProcessing engine not linked");
    }
    EXPECT_EQ(TextNormalizer::shared().ruleCount(), 0);
}
