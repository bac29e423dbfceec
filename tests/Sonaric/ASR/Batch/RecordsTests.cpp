// Constants, configuration, results and their JSON form, word timings, the error texts, the
// releases' files, and the vocabulary reader and local loading checks.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Batch/ASRConfig.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/ASR/Batch/AudioBuffer.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

using namespace sonaric;
namespace fs = std::filesystem;

namespace {

// Word-start prefix used to build vocabulary pieces and token texts below. Only one copy of it is
// stripped before a piece is checked for punctuation, which is why id 4 (two copies and a dot) is
// rejected and id 1 (one copy and a dot) is accepted.
const std::string marker = "\xE2\x96\x81";

TEST(AsrConstants, FramesMinimumsAndPunctuation) {
    // The cases fit ceiling division by 1280 samples per frame. For example, 1281 samples round up
    // to 2 frames, 240000 / 1280 = 187.5 rounds up to 188, and 0 samples give 0 frames.
    for (const auto& [samples, frames] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}})
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    // The minimum is 0.3 seconds at the given rate: 16000 × 0.3 = 4800 and 44100 × 0.3 = 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    // Ids 1, 2, 3 and 7 each leave a single punctuation character once one prefix or leading space
    // is stripped. Id 5 holds two characters, and id 6 holds nothing after stripping. Id 7 is a
    // single multibyte character and still counts.
    const std::unordered_map<std::int64_t, std::string> vocabulary{{1, marker + "."},          {2, "."},  {3, " ?"},
                                                                   {4, marker + marker + "."}, {5, ".."}, {6, marker},
                                                                   {7, "\xE3\x80\x82"},        {8, "a"}};
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<std::int64_t>{1, 2, 3, 7}));
    // An empty vocabulary yields an empty set rather than failing.
    EXPECT_TRUE(ASRConstants::punctuationTokenIds({}).empty());
}

// Only the workers count (4th argument), the context override (7th) and the seam gap (10th) vary.
// The other arguments are held fixed.
TEST(AsrConfig, TheConstructorBoundsWorkersAndTheSeamGap) {
    const auto make = [](std::int64_t workers, double gap, std::optional<bool> context) {
        return ASRConfig(16000, TdtConfig(), 1024, workers, true, 480000, context, false, true, gap);
    };
    // Zero and negative worker counts are both raised to 1, so at least one chunk always runs.
    EXPECT_EQ(make(0, 1, std::nullopt).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(-3, 1, std::nullopt).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(2, 1, std::nullopt).parallelChunkConcurrency, 2);
    // Gaps below 0.5 seconds are raised to 0.5. A NaN also lands on 0.5, because it does not pass
    // the bound check.
    EXPECT_EQ(make(1, 0.2, std::nullopt).seamGapRepairMinGapSeconds, 0.5);
    EXPECT_EQ(make(1, 0.7, std::nullopt).seamGapRepairMinGapSeconds, 0.7);
    EXPECT_EQ(make(1, std::nan(""), std::nullopt).seamGapRepairMinGapSeconds, 0.5);
    // With no override the mel chunk context is on. An explicit false turns it off and is kept in
    // melChunkContextOverride.
    EXPECT_TRUE(make(1, 1, std::nullopt).melChunkContext());
    const ASRConfig off = make(1, 1, false);
    EXPECT_FALSE(off.melChunkContext());
    EXPECT_EQ(off.melChunkContextOverride, false);
    // The default-constructed config has its own values, such as a 1.5 second seam gap and blank
    // id 8192. These differ from the values passed to make above.
    const ASRConfig defaults;
    EXPECT_EQ(defaults.parallelChunkConcurrency, 4);
    EXPECT_EQ(defaults.streamingThreshold, 480000);
    EXPECT_EQ(defaults.tdtConfig.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(defaults.tdtConfig.blankId, 8192);
    EXPECT_EQ(defaults.seamGapRepairMinGapSeconds, 1.5);
}

TEST(AsrResult, JsonFormRtfxAndRescoring) {
    // The four trailing nullopt fields are optional. encoded() leaves them out of the JSON
    // entirely instead of writing null.
    ASRResult result{"hi", 0.75f, 10.0, 0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // rtfx is duration over processing time: 10.0 / 0.5 = 20.
    EXPECT_FLOAT_EQ(result.rtfx(), 20.0f);
    // A whole duration such as 10.0 is written as the integer 10, and keys keep declaration order.
    EXPECT_EQ(result.encoded(), R"({"text":"hi","confidence":0.75,"duration":10,"processingTime":0.5})");
    result.tokenTimings = std::vector<TokenTiming>{{" hi", 5, 0.0, 0.08, 0.9f}};
    // withRescoring replaces the text and the detected terms. It leaves the applied terms empty
    // when given nullopt, and it copies the token timings over unchanged.
    const auto rescored = result.withRescoring("Hi", std::vector<std::string>{"Hi"}, std::nullopt);
    EXPECT_EQ(rescored.text, "Hi");
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"Hi"});
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    // ordered_json keeps key order, so the parsed result round-trips to an equal ASRResult.
    const auto json = nlohmann::ordered_json::parse(rescored.encoded());
    EXPECT_EQ(ASRResult::fromJson(json), rescored);
    EXPECT_NEAR(json["tokenTimings"][0]["confidence"].get<double>(), 0.9, 1e-12);  // Float's shortest text

    // Dropping a required key must fail with coderValueNotFound rather than defaulting the value.
    auto missing = json;
    missing.erase("processingTime");
    try {
        ASRResult::fromJson(missing);
        FAIL();
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::coderValueNotFound);
    }
    // A string where the token id expects a number is rejected, even deep inside the timings
    // array.
    auto wrong = json;
    wrong["tokenTimings"][0]["tokenId"] = "five";
    EXPECT_THROW(ASRResult::fromJson(wrong), platform::PlatformError);
    EXPECT_EQ(WordTiming::fromJson(WordTiming{"a", 1, 2}.toJson()), (WordTiming{"a", 1, 2}));
}

// Words are joined from pieces. A piece opening with the prefix or a space starts a new word.
// Blank and pad pieces are dropped, but unk pieces are kept. A word spans from its first kept
// piece's start to its last kept piece's end.
TEST(AsrResult, WordTimingsJoinPiecesIntoWords) {
    const auto token = [](std::string text, double start, double end) { return TokenTiming{text, 0, start, end, 1}; };
    struct Case {
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // Worked cases follow. Hel+lo gives "Hello" at 0 to 0.16. A lone "lo" with no prefix still
    // forms a word. "<pad>" at 3 to 4 does not stretch "ab" past 3. A word that is only whitespace
    // is dropped, and its start is not reused (as with "b" at 1.5). A trailing newline stays
    // inside its word.
    const std::vector<Case> cases{
        {{}, {}},
        {{token(marker + "Hel", 0, 0.08), token("lo", 0.08, 0.16), token(marker + "world", 0.24, 0.4)},
         {{"Hello", 0, 0.16}, {"world", 0.24, 0.4}}},
        {{token("lo", 0.5, 0.6)}, {{"lo", 0.5, 0.6}}},
        {{token(marker + "a", 0, 1), token("<blank>", 1, 2), token("b", 2, 3), token("<pad>", 3, 4)}, {{"ab", 0, 3}}},
        {{token(marker + "x", 0, 1), token("<unk>", 1, 2)}, {{"x<unk>", 0, 2}}},
        {{token(" hi", 0, 1), token(" there", 1, 2)}, {{"hi", 0, 1}, {"there", 1, 2}}},
        {{token(marker + " \t", 0, 1), token(marker + "ok", 1, 2)}, {{"ok", 1, 2}}},
        {{token(marker, 0, 1), token("b", 1.5, 2)}, {{"b", 1.5, 2}}},
        {{token(marker + "a\n", 0, 1)}, {{"a\n", 0, 1}}},
    };
    // The case index is streamed so a failure names the case that broke.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(buildWordTimings(cases[i].tokens), cases[i].words) << i;
}

TEST(AsrErrors, DescriptionsAreTheFixedTexts) {
    EXPECT_STREQ(ASRError::processingFailed("x").what(), "ASR processing failed: x");
    // unsupportedPlatform passes its message through bare, with no prefix.
    EXPECT_STREQ(ASRError::unsupportedPlatform("old").what(), "old");
    EXPECT_STREQ(ASRError::encoderInstantiationFailed("y").what(), "Encoder ANE program failed to instantiate: y");
    EXPECT_STREQ(ASRError::invalidAudioData().what(),
                 "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_STREQ(ASRError::modelLoadFailed().what(), "Failed to load Parakeet CoreML models.");
    EXPECT_STREQ(ASRError::modelCompilationFailed().what(), "CoreML model compilation failed after recovery attempts.");
    // The wrapped exception's message is appended after a colon and space.
    const auto underlying = std::make_exception_ptr(platform::Error("No such file"));
    EXPECT_STREQ(ASRError::fileAccessFailed("/tmp/a.wav", underlying).what(),
                 "Failed to access audio file at /tmp/a.wav: No such file");
    EXPECT_STREQ(ASRError::streamingConversionFailed(underlying).what(),
                 "Streaming audio conversion failed: No such file");
    // describing() renders the case name with the message quoted in parentheses. Equality compares
    // both case and message.
    EXPECT_EQ(ASRError::processingFailed("x").describing(), "processingFailed(\"x\")");
    EXPECT_EQ(ASRError::processingFailed("x"), ASRError::processingFailed("x"));
    EXPECT_FALSE(ASRError::processingFailed("x") == ASRError::processingFailed("y"));
    // Audio refused for what it holds says what, after the same opening words; too short says nothing more.
    const auto nonFinite = ASRError::invalidAudioData("Audio has a non-finite sample (nan) at index 3 of 8");
    EXPECT_STREQ(nonFinite.what(), "Invalid audio data provided. Audio has a non-finite sample (nan) at index 3 of 8");
    EXPECT_EQ(nonFinite.errorCase(), ASRError::Case::invalidAudioData);
    EXPECT_EQ(nonFinite.message(), "Audio has a non-finite sample (nan) at index 3 of 8");
    EXPECT_EQ(nonFinite.describing(), "invalidAudioData(\"Audio has a non-finite sample (nan) at index 3 of 8\")");
    // Without a message, describing() is just the case name, and the error does not equal one that
    // carries a message.
    EXPECT_EQ(ASRError::invalidAudioData().describing(), "invalidAudioData");
    EXPECT_FALSE(nonFinite == ASRError::invalidAudioData());

    // modelNotFound quotes the bundle name and then gives the full path after "at:".
    EXPECT_STREQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/Decoder.mlmodelc").what(),
                 "ASR model 'Decoder.mlmodelc' not found at: /m/Decoder.mlmodelc");
    EXPECT_STREQ(AsrModelsError::downloadFailed("t").what(), "Failed to download ASR models: t");
    EXPECT_STREQ(AsrModelsError::loadingFailed("t").what(), "Failed to load ASR models: t");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("t").what(),
                 "Failed to compile ASR models: t. Try deleting the models and re-downloading.");
}

TEST(AsrModelVersions, ConstantsFilesAndFolders) {
    EXPECT_EQ(blankId(AsrModelVersion::tdtJa), 3072);
    EXPECT_EQ(encoderHiddenSize(AsrModelVersion::tdtCtc110m), 512);
    EXPECT_EQ(decoderLayers(AsrModelVersion::tdtCtc110m), 1);
    // tarvik2 counts as a v3-family version, and tdtJa does not.
    EXPECT_TRUE(isV3Family(AsrModelVersion::tarvik2));
    EXPECT_FALSE(isV3Family(AsrModelVersion::tdtJa));
    const auto int8 = ParakeetEncoderPrecision::int8;
    // For zarin the int4 precision still maps to the plain Encoder.mlmodelc name. For v3 the int4
    // encoder is EncoderInt4.mlmodelc.
    EXPECT_EQ(
        AsrModels::modelFileNames(AsrModelVersion::zarin, ParakeetEncoderPrecision::int4),
        (AsrModelFileNames{"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"}));
    EXPECT_EQ(AsrModels::modelFileNames(AsrModelVersion::tdtJa, int8).vocabulary, "vocab.json");
    EXPECT_EQ(AsrModels::modelFileNames(AsrModelVersion::tdtCtc110m, int8).encoder, "Encoder.mlmodelc");
    EXPECT_EQ(AsrModels::requiredModelFiles(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
              (ModelNames::FileNameSet{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                                       "JointDecisionv3.mlmodelc"}));
    // tdtCtc110m's required set lists no separate encoder bundle, only the preprocessor, decoder
    // and joint.
    EXPECT_EQ(AsrModels::requiredModelFiles(AsrModelVersion::tdtCtc110m, int8),
              (ModelNames::FileNameSet{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    // The version-less required names are the same as v2 at int8.
    EXPECT_EQ(AsrModels::requiredModelNames(), AsrModels::requiredModelFiles(AsrModelVersion::v2, int8));
    // The path's last component is replaced by the version's folder. A path that already ends in
    // that folder comes back unchanged.
    EXPECT_EQ(AsrModels::repositoryFolder("/m/parakeet-zarin", AsrModelVersion::zarin), fs::path("/m/parakeet-zarin"));
    EXPECT_EQ(AsrModels::repositoryFolder("/m/other", AsrModelVersion::zarin), fs::path("/m/parakeet-zarin"));
    // Under CI=1 a configuration asked for with true runs on the CPU only, with low-precision GPU
    // accumulation allowed.
    ScopedEnvironment ci("CI", "1");
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(AsrModels::optimizedConfiguration(true).allowLowPrecisionAccumulationOnGPU);
    // Destruction runs in reverse order. noCI first puts CI=1 back, then ci restores whatever the
    // variable held before the test.
    ScopedEnvironment noCI("CI", std::nullopt);
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

class VocabularyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Turns off the logger's console mirroring, keeping the deliberate load failures below
        // quiet.
        AppLogger::setMirrorsToConsole(false);
        // The process id in the folder name keeps test processes running at once from sharing or
        // deleting each other's files.
        directory = fs::temp_directory_path() / ("sonaric-asr-vocabulary-" + std::to_string(::getpid()));
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path write(const std::string& content) {
        const fs::path path = directory / "parakeet_vocab.json";
        // Truncation replaces earlier content. The temporary stream is flushed and closed at the
        // end of the statement, so the file is complete before the path is returned.
        std::ofstream(path, std::ios::trunc) << content;
        return path;
    }
    fs::path directory;
};

TEST_F(VocabularyTest, ArraysAndDecimalKeyedObjectsAreRead) {
    // An array maps each entry to its index. An object keeps only keys that parse as decimal
    // integers: "+6" becomes 6, while "seven" and the empty key are skipped.
    EXPECT_EQ(AsrModels::loadVocabulary(write(R"(["a","b"])")), (AsrModels::Vocabulary{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(AsrModels::loadVocabulary(write(R"({"5":"x","+6":"y","seven":"z","":"w"})")),
              (AsrModels::Vocabulary{{5, "x"}, {6, "y"}}));
    // Returns the thrown error's text, or "no error" when loading succeeds, so each bad input can
    // be checked in one line.
    const auto failure = [&](const std::string& content) {
        try {
            AsrModels::loadVocabulary(write(content));
        } catch (const AsrModelsError& error) {
            return error.text();
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure("not json"), "Vocabulary parsing failed");
    // Valid JSON with non-string entries, in an array or as object values, is a format error
    // rather than a parse error.
    EXPECT_EQ(failure("[1, 2]"), "Vocabulary file has unexpected format");
    EXPECT_EQ(failure(R"({"1": 2})"), "Vocabulary file has unexpected format");
    // A missing file is modelNotFound, and the text holds only the file name, not the full path.
    try {
        AsrModels::loadVocabulary(directory / "missing.json");
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.text(), "missing.json");
    }
    // A folder under the vocabulary's name is not read as a file.
    fs::create_directories(directory / "folder.json");
    EXPECT_THROW(AsrModels::loadVocabulary(directory / "folder.json"), AsrModelsError);
}

// Whatever stands in the vocabulary's place is refused at once, as a vocabulary that cannot be
// parsed: no wait on a FIFO, no endless read of a device, no sparse file read whole.
TEST_F(VocabularyTest, WhatIsNotABoundedRegularFileFailsTheParse) {
    // The file name matches the one write() uses, so each planted file takes the place a real
    // vocabulary would.
    const fs::path path = directory / "parakeet_vocab.json";
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        // Each hostile kind is planted at 64 << 20 bytes (64 MiB). Each must still fail with the
        // same loadingFailed error that unparsable JSON gives.
        test_support::plantHostileFile(kind, path, 64 << 20);
        try {
            AsrModels::loadVocabulary(path);
            ADD_FAILURE() << "loaded it";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error, AsrModelsError::loadingFailed("Vocabulary parsing failed"));
        }
    }
}

TEST_F(VocabularyTest, LocalLoadingWantsEveryIdBeforeTheBlankAndEveryBundle) {
    const fs::path folder = directory / "parakeet-tdt-0.6b-v2";
    // The tiny release is written without its vocabulary, so the test controls exactly which ids
    // exist.
    asrtest::writeTinyRelease(folder, AsrModelVersion::v2, {.vocabulary = false});
    nlohmann::json pieces = nlohmann::json::array();
    // 1023 pieces cover ids 0 to 1022 and leave id 1023 missing, so local loading refuses them.
    for (int i = 0; i < 1023; ++i) pieces.push_back("p" + std::to_string(i));
    std::ofstream(folder / "parakeet_vocab.json") << pieces.dump();
    try {
        AsrModels::loadLocal(folder, AsrModelVersion::v2);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.text(), "Local vocabulary must contain every token before the blank ID");
    }
    // Adding p1023 completes ids 0 to 1023. The extra entry at id 1024 shows that ids past that
    // point are accepted.
    pieces.push_back("p1023");
    pieces.push_back("extra");
    std::ofstream(folder / "parakeet_vocab.json", std::ios::trunc) << pieces.dump();
    asrtest::writeTinyCtcHead(folder);
    const AsrModels models = AsrModels::loadLocal(folder, AsrModelVersion::v2);
    EXPECT_NE(models.ctcHead(), nullptr);  // a local head is taken for any version
    // A locally loaded preprocessor is configured for the CPU only.
    EXPECT_EQ(models.preprocessor()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // Deleting one bundle from an otherwise loadable folder must fail as modelNotFound, naming
    // only the missing bundle.
    fs::remove_all(folder / "Decoder.mlmodelc");
    try {
        AsrModels::loadLocal(folder, AsrModelVersion::v2);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.text(), "Decoder.mlmodelc");
    }
}

TEST(AudioBufferRecord, TheRingKeepsTheNewestSamples) {
    // Capacity 4: writing 1, 2, 3 and then 4, 5 pushes out the oldest value, 1, leaving 2, 3, 4,
    // 5.
    AudioBuffer buffer(4);
    buffer.write(std::vector<float>{1, 2, 3});
    buffer.write(std::vector<float>{4, 5});
    EXPECT_EQ(buffer.count(), 4);
    // read takes the oldest samples and consumes them. Asking for 9 after 3 have been read returns
    // only the one left, not padding.
    EXPECT_EQ(buffer.read(3), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(buffer.read(9), (std::vector<float>{5}));
    // recordChunk keeps a list of processed chunks separate from the samples, and clear() empties
    // that list as well.
    buffer.recordChunk(0, 1280);
    ASSERT_EQ(buffer.processedChunks().size(), 1u);
    EXPECT_EQ(buffer.processedChunks()[0].endSample, 1280);
    buffer.clear();
    EXPECT_TRUE(buffer.processedChunks().empty());
    // A zero capacity is refused with invalid_argument.
    EXPECT_THROW(AudioBuffer(0), std::invalid_argument);
}

}  // namespace
