/*
 * Checks the Supertonic-3 value types: voice lookup by raw value and by name, quantization parsing
 * and estimator variant names, error message text, config JSON decoding and encoding, and voice
 * style loading from JSON files. Two helpers build component JSON and write style files into a
 * scratch folder, so loading can be tried with short data, wrong shapes, broken JSON and a missing
 * file.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"
#include "tests/Support/Scratch/ScratchFolder.hpp"

using namespace sonaric;

namespace st3types {

// Writes rowsToWrite rows of c values (0.25 first, then 0.5) under declared dims [a, b, c]; the
// row count is independent of b, so data can be shorter than declared. (1, 8, 16, 8) gives 128
// values.
std::string componentJSON(int a, int b, int c, int rowsToWrite) {
    std::string data = "[[";
    for (int r = 0; r < rowsToWrite; ++r) {
        if (r) data += ",";
        data += "[";
        for (int k = 0; k < c; ++k) data += (k ? ",0.5" : "0.25");
        data += "]";
    }
    data += "]]";
    return "{\"data\":" + data + ",\"dims\":[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
           "],\"type\":\"float32\"}";
}

// The file is named name + ".json" in a shared scratch folder, so a repeated name overwrites the
// earlier file.
std::filesystem::path writeVoice(const std::string& name, const std::string& ttl, const std::string& dp) {
    const auto dir = sonaric::testing::processScratchFolder() / "st3types";
    std::filesystem::create_directories(dir);
    const auto file = dir / (name + ".json");
    platform::FileIO::writeFile(file, "{\"style_ttl\":" + ttl + ",\"style_dp\":" + dp + "}");
    return file;
}

}  // namespace st3types

TEST(Supertonic3Types, voicesByRawValueAndName) {
    // Lookup by name ignores case, while supertonic3Voice() needs the raw value exactly, so "f3"
    // fails there.
    EXPECT_EQ(supertonic3VoiceNamed("f3"), Supertonic3Voice::f3);
    EXPECT_EQ(supertonic3VoiceNamed("M3"), Supertonic3Voice::m3);
    EXPECT_FALSE(supertonic3Voice("f3"));
    EXPECT_FALSE(supertonic3VoiceNamed("x1"));
    EXPECT_EQ(fileName(Supertonic3Voice::m5), "voice_styles/M5.json");
    EXPECT_EQ(supertonic3DefaultVoice, Supertonic3Voice::m1);
    EXPECT_EQ(rawValue(supertonic3VoiceAllCases.back()), "M5");
}

TEST(Supertonic3Types, quantizationAndEstimatorVariants) {
    // Quantization names are matched exactly: "INT8" fails, "int6" parses.
    EXPECT_FALSE(supertonic3Quantization("INT8"));
    EXPECT_EQ(supertonic3Quantization("int6"), Supertonic3Quantization::int6);
    using VE = Supertonic3VectorEstimator;
    using Q = Supertonic3Quantization;
    // Variants compare by both kind and quantization.
    EXPECT_EQ(VE::aneBucketed(Q::int8), VE::aneBucketed(Q::int8));
    EXPECT_NE(VE::aneBucketed(Q::int8), VE::aneBucketed(Q::int6));
    EXPECT_NE(VE::aneBucketed(Q::int8), VE::dynamic(Q::int8));
    // The variant name is the kind prefix and the quantization; fp16Dynamic() has none.
    EXPECT_EQ(VE::dynamic(Q::int8).veVariant(), "dyn-int8");
    EXPECT_EQ(VE::defaultOption().veVariant(), "ane-int4");
    EXPECT_FALSE(VE::fp16Dynamic().veVariant());
}

TEST(Supertonic3Types, errorDescriptions) {
    const std::string unsupported = Supertonic3Error::unsupportedLanguage("xx").errorDescription();
    EXPECT_TRUE(unsupported.starts_with("Supertonic3 unsupported language 'xx'. "));
    EXPECT_TRUE(
        unsupported.ends_with("Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, "
                              "it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"));
    // Shapes are printed bracketed and comma-separated, expected before got.
    EXPECT_EQ(Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8, 15}).errorDescription(),
              "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 15]");
    EXPECT_EQ(Supertonic3Error::textTooLong(80, 70).errorDescription(),
              "Supertonic3 input chunk has 80 chars; max chunk length is 70.");
    EXPECT_EQ(Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad").errorDescription(),
              "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)");
    EXPECT_EQ(Supertonic3Error::notInitialized().errorDescription(),
              "Supertonic3 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(Supertonic3Error::emptyText().errorDescription(), "Supertonic3 received empty text after normalization.");
}

TEST(Supertonic3Types, configDecodingNeedsAllKeys) {
    // An unknown key such as "x" is ignored, and encoding then decoding gives the same config
    // back.
    const auto config = Supertonic3Config::decode(
        R"({"ae":{"sample_rate":24000,"base_chunk_size":256,"x":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ttl.latentDim, 8);
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    // A missing "ttl" section or a mistyped value throws.
    EXPECT_ANY_THROW(Supertonic3Config::decode(R"({"ae":{"sample_rate":24000,"base_chunk_size":256}})"));
    EXPECT_ANY_THROW(Supertonic3Config::decode(
        R"({"ae":{"sample_rate":"x","base_chunk_size":256},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})"));
    EXPECT_EQ(Supertonic3Config::defaults().ae.sampleRate, 44100);
    EXPECT_TRUE(Supertonic3Config::defaults().hasPositiveSizes());
    auto zero = Supertonic3Config::defaults();
    // A zero base chunk size makes hasPositiveSizes() false.
    zero.ae.baseChunkSize = 0;
    EXPECT_FALSE(zero.hasPositiveSizes());
}

TEST(Supertonic3Types, voiceStyleLoading) {
    using st3types::componentJSON;
    // Short data (one row of 256 where 50 are declared) still loads.
    const auto style = Supertonic3VoiceStyle::load(
        st3types::writeVoice("F2", componentJSON(1, 50, 256, 1), componentJSON(1, 8, 16, 8)));
    EXPECT_EQ(style.name, "F2");
    EXPECT_EQ(style.ttlValues.size(), 256u);
    EXPECT_EQ(style.dpValues.size(), 128u);
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_FLOAT_EQ(style.dpValues[0], 0.25f);
    EXPECT_FLOAT_EQ(style.dpValues[1], 0.5f);

    struct Case {
        std::string ttl, dp, component;
    } cases[] = {
        {componentJSON(1, 50, 255, 1), componentJSON(1, 8, 16, 1), "style_ttl"},
        {componentJSON(1, 50, 255, 1), componentJSON(1, 8, 15, 1), "style_ttl"},
        {componentJSON(1, 50, 256, 1), componentJSON(1, 8, 15, 1), "style_dp"},
    };
    for (const auto& c : cases) {
        try {
            Supertonic3VoiceStyle::load(st3types::writeVoice("bad", c.ttl, c.dp));
            FAIL() << c.component;
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::voiceStyleShapeMismatch);
            EXPECT_EQ(e.text(), c.component);
        }
    }
    // JSON with no "dims" fails decoding, reported as voiceStyleLoadFailed with a "decode: "
    // detail.
    const auto broken = st3types::writeVoice("broken", "{\"data\":[]}", componentJSON(1, 8, 16, 1));
    try {
        Supertonic3VoiceStyle::load(broken);
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed);
        EXPECT_TRUE(e.second().starts_with("decode: ")) << e.second();
    }
    try {
        // A missing file is reported as voiceStyleLoadFailed too.
        Supertonic3VoiceStyle::load(broken.parent_path() / "missing.json");
        FAIL();
    } catch (const Supertonic3Error& e) {
        EXPECT_EQ(e.errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed);
    }
}
