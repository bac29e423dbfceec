/*
 * Tests of the text and JSON forms of ASRPerformanceMetrics: the summary lines, the toJson and
 * fromJson round trip with an optional gpuUtilization, the compact encoded text, and the decoding
 * and encoding errors. Errors are checked as PlatformError codes in the Cocoa domain. sample
 * supplies one fixed value that each test starts from.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/ASRPerformanceMetrics.hpp"

using sonaric::ASRPerformanceMetrics;

namespace {

// These values test rounding: 0.1234 prints as 0.123 and 0.0005 as 0.001 with three decimals,
// 52.36 as 52.4 with one, and an absent GPU value prints as N/A.
ASRPerformanceMetrics sample() {
    return ASRPerformanceMetrics{
        .preprocessorTime = 0.1234,
        .encoderTime = 1.0,
        .decoderTime = 0.0005,
        .totalProcessingTime = 2.71828,
        .rtfx = 52.36f,
        .peakMemoryMB = 310.25f,
        .gpuUtilization = std::nullopt,
    };
}

}  // namespace

TEST(ASRPerformanceMetrics, SummaryLines) {
    auto metrics = sample();
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.123s\n"
              "- Encoder: 1.000s\n"
              "- Decoder: 0.001s\n"
              "- Total: 2.718s\n"
              "- RTFx: 52.4x real-time\n"
              "- Peak Memory: 310.2 MB\n"
              "- GPU Utilization: N/A");
    // Like peakMemoryMB 310.25, 12.25 prints with one decimal as 12.2.
    metrics.gpuUtilization = 12.25f;
    const std::string summary = metrics.summary();
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 12.2%");
    // The summary has no trailing newline.
    EXPECT_NE(summary.back(), '\n');
}

TEST(ASRPerformanceMetrics, JsonKeysInFieldOrderAndOptionalGpu) {
    auto metrics = sample();
    const auto json = metrics.toJson();
    std::vector<std::string> keys;
    // Keys come out in field order, and gpuUtilization is left out entirely when it has no value,
    // so there are six keys.
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime",
                                              "rtfx", "peakMemoryMB"}));
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(json), metrics);

    metrics.gpuUtilization = 40.5f;
    const auto withGpu = metrics.toJson();
    // Once set, gpuUtilization is the last key; 40.5 is exact in float, so it equals the double
    // 40.5.
    EXPECT_EQ(withGpu.back(), 40.5);
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(withGpu), metrics);
    // The Float fields come back as the very same single-precision values.
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(nlohmann::json::parse(withGpu.dump())).rtfx, 52.36f);
}

TEST(ASRPerformanceMetrics, EncodedTextAsThePlatformWritesIt) {
    auto metrics = sample();
    // The encoded text is compact, writes 1.0 as 1, and writes each float by its shortest decimal,
    // so 52.36 gets no extra widened digits.
    EXPECT_EQ(metrics.encoded(),
              "{\"preprocessorTime\":0.1234,\"encoderTime\":1,\"decoderTime\":0.0005,\"totalProcessingTime\":"
              "2.71828,"
              "\"rtfx\":52.36,\"peakMemoryMB\":310.25}");
    metrics.gpuUtilization = 0.1f;
    EXPECT_TRUE(metrics.encoded().ends_with(",\"gpuUtilization\":0.1}")) << metrics.encoded();
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(nlohmann::json::parse(metrics.encoded())), metrics);
    // An infinite value cannot be encoded, so encoded throws coderInvalidValue.
    metrics.rtfx = std::numeric_limits<float>::infinity();
    try {
        (void)metrics.encoded();
        ADD_FAILURE() << "an infinite value was encoded";
    } catch (const platform::PlatformError& error) {
        EXPECT_TRUE(error.is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::coderInvalidValue));
    }
}

TEST(ASRPerformanceMetrics, DecodingAcceptsNullGpuAndRefusesMissingOrWrongValues) {
    auto json = sample().toJson();
    // An explicit null for the optional GPU value decodes as absent.
    json["gpuUtilization"] = nullptr;
    EXPECT_FALSE(ASRPerformanceMetrics::fromJson(json).gpuUtilization.has_value());

    auto expectCode = [](const nlohmann::ordered_json& document, std::int64_t code) {
        try {
            ASRPerformanceMetrics::fromJson(document);
            ADD_FAILURE() << document.dump();
        } catch (const platform::PlatformError& error) {
            EXPECT_TRUE(error.is(platform::ErrorDomain::cocoa, code)) << error.describing();
        }
    };
    auto missing = sample().toJson();
    // A missing key, or a null in a field that is not optional, gives coderValueNotFound; a
    // string, a value beyond float range such as 1e40, a boolean GPU value, or a non-object
    // document gives coderReadCorrupt.
    missing.erase("rtfx");
    expectCode(missing, platform::CocoaErrorCode::coderValueNotFound);
    auto nullTime = sample().toJson();
    nullTime["encoderTime"] = nullptr;
    expectCode(nullTime, platform::CocoaErrorCode::coderValueNotFound);
    auto text = sample().toJson();
    text["decoderTime"] = "1.0";
    expectCode(text, platform::CocoaErrorCode::coderReadCorrupt);
    auto tooLarge = sample().toJson();
    tooLarge["peakMemoryMB"] = 1e40;
    expectCode(tooLarge, platform::CocoaErrorCode::coderReadCorrupt);
    auto badGpu = sample().toJson();
    badGpu["gpuUtilization"] = true;
    expectCode(badGpu, platform::CocoaErrorCode::coderReadCorrupt);
    expectCode(nlohmann::ordered_json::array(), platform::CocoaErrorCode::coderReadCorrupt);
}
