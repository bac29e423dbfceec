// The variant configuration read from "metadata.json" and the language-aware tokenizer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using Config = NemotronMultilingualStreamingConfig;

// Parsing an empty object must equal a default-constructed Config, so every key that parse reads
// has a built-in default. The explicit checks pin the figures the other tests build on, such as
// 1120 ms giving 17920 chunk samples, which is 16 samples per millisecond.
TEST(MultilingualConfig, AnEmptyObjectGivesTheBuiltInDefaults) {
    const Config config = Config::parse("{}");
    EXPECT_EQ(config, Config());
    EXPECT_EQ(config.chunkMs, 1120);
    EXPECT_EQ(config.totalMelFrames, 121);
    EXPECT_EQ(config.chunkSamples(), 17920);
    EXPECT_EQ(config.blankIdx, 13087);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(config.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_TRUE(config.langTagTokenIds.empty());
}

// Some fields are derived from others when their own key is absent or unusable: chunkMs is ten
// times chunkMelFrames, totalMelFrames is chunkMelFrames plus 9, and blankIdx takes vocabSize. For
// 56 mel frames that gives 560 ms and 65 total frames.
TEST(MultilingualConfig, FallbacksFollowTheValuesReadBefore) {
    struct Case {
        const char* json;
        std::int64_t chunkMelFrames, chunkMs, totalMelFrames, preEncodeCache, vocabSize, blankIdx;
    };
    // A key with the wrong JSON type is ignored as if absent. A string chunk_ms still yields the
    // derived 1120, and a string or null blank_idx still follows vocab_size 100. A vocab_size of
    // 100.5 or a boolean is dropped too, leaving 13087, while an explicit blank_idx of 3 is kept.
    const Case cases[] = {
        {R"({"chunk_mel_frames": 56})", 56, 560, 65, 9, 13087, 13087},
        // The total falls back on a fixed 9, never on the pre-encode cache read.
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", 56, 560, 65, 4, 13087, 13087},
        {R"({"chunk_mel_frames": 112.5})", 112, 1120, 121, 9, 13087, 13087},
        {R"({"chunk_mel_frames": 112.0, "chunk_ms": "1"})", 112, 1120, 121, 9, 13087, 13087},
        {R"({"vocab_size": 100})", 112, 1120, 121, 9, 100, 100},
        {R"({"vocab_size": 100, "blank_idx": "7"})", 112, 1120, 121, 9, 100, 100},
        {R"({"vocab_size": 100, "blank_idx": null})", 112, 1120, 121, 9, 100, 100},
        {R"({"vocab_size": 100.5, "blank_idx": 3})", 112, 1120, 121, 9, 13087, 3},
        {R"({"vocab_size": true})", 112, 1120, 121, 9, 13087, 13087},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Config config = Config::parse(c.json);
        EXPECT_EQ(config.chunkMelFrames, c.chunkMelFrames);
        EXPECT_EQ(config.chunkMs, c.chunkMs);
        EXPECT_EQ(config.totalMelFrames, c.totalMelFrames);
        EXPECT_EQ(config.preEncodeCache, c.preEncodeCache);
        EXPECT_EQ(config.vocabSize, c.vocabSize);
        EXPECT_EQ(config.blankIdx, c.blankIdx);
    }
    // 56 mel frames derive 560 ms, and 560 × 16 = 8960 samples.
    EXPECT_EQ(Config::parse(R"({"chunk_mel_frames": 56})").chunkSamples(), 8960);
}

// A whole-number float such as 3.0 or 4.0 counts as an integer. One bad element discards the
// entire array or dictionary and leaves its default; a bad element is a string "3", a fractional
// 4.5 or a null. Unknown keys, even nested ones, are skipped.
TEST(MultilingualConfig, ArraysAndTheDictionaryCountOnlyWhenEveryElementIsAnInteger) {
    const Config config = Config::parse(R"({
        "cache_channel_shape": [1, 2, 3.0, 4],
        "cache_time_shape": [1, 2, "3"],
        "prompt_dictionary": {"en": 3, "de": 4.0},
        "lang_tag_token_ids": [9, 10, 9],
        "unknown_key": {"nested": [1, 2]}
    })");
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(config.cacheTimeShape, Config().cacheTimeShape);
    EXPECT_EQ(config.promptDictionary, (std::map<std::string, std::int64_t>{{"de", 4}, {"en", 3}}));
    // lang_tag_token_ids lands in an unordered_set, so the repeated 9 collapses to a single entry.
    EXPECT_EQ(config.langTagTokenIds, (std::unordered_set<std::int64_t>{9, 10}));

    const Config partial =
        Config::parse(R"({"prompt_dictionary": {"en": 3, "de": 4.5}, "lang_tag_token_ids": [1, null]})");
    EXPECT_EQ(partial.promptDictionary, Config().promptDictionary);
    EXPECT_TRUE(partial.langTagTokenIds.empty());
}

// Well-formed JSON whose top level is not an object raises ASRError with a fixed message. Text
// that is not JSON at all, as on the last line, raises PlatformError instead, so the two failures
// can be told apart by type.
TEST(MultilingualConfig, ATopLevelThatIsNotAnObjectIsRefused) {
    for (const char* json : {"[]", "[{\"chunk_mel_frames\": 56}]", "3", "\"text\"", "null"}) {
        SCOPED_TRACE(json);
        try {
            Config::parse(json);
            FAIL() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Invalid multilingual metadata.json format");
        }
    }
    EXPECT_THROW(Config::parse("{\"chunk_mel_frames\": "), platform::PlatformError);
}

// Values the stream cannot run with fail the read naming the key, instead of an endless chunk loop,
// a huge allocation or an id that wraps when narrowed to 32 bits.
TEST(MultilingualConfig, ValuesThatWouldBreakTheStreamAreRefusedNamingTheKey) {
    // Each pair is the input and the key the message must quote. vocab_size 3000000000 is reported
    // as blank_idx, because blank_idx falls back to vocab_size and that value exceeds the 32-bit
    // range. 2147483648 is one past the largest 32-bit signed value, and the cache_time_shape
    // elements multiply to 2^65.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -3})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 9223372036854775807})", "chunk_mel_frames"},
        {R"({"mel_features": -1})", "mel_features"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"decoder_layers": -2})", "decoder_layers"},
        {R"({"cache_channel_shape": [1, -24, 56, 1024]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [4294967296, 4294967296, 2]})", "cache_time_shape"},
        {R"({"blank_idx": 2147483648})", "blank_idx"},
        {R"({"vocab_size": 3000000000})", "blank_idx"},
        {R"({"default_prompt_id": -2147483649})", "default_prompt_id"},
        {R"({"prompt_dictionary": {"en": 2147483648}})", "prompt_dictionary"},
        {R"({"lang_tag_token_ids": [5, 4294967296]})", "lang_tag_token_ids"},
    };
    for (const auto& [json, key] : cases) {
        SCOPED_TRACE(json);
        try {
            Config::parse(json);
            FAIL() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            // Only the quoted key is checked; the rest of the wording is not pinned.
            EXPECT_NE(error.message().find(std::string("\"") + key + "\""), std::string::npos) << error.message();
        }
    }
    // The 32-bit bounds themselves are fine.
    const Config edge = Config::parse(R"({"blank_idx": 2147483647, "default_prompt_id": -2147483648})");
    // 2147483647 and -2147483648 are exactly the largest and smallest 32-bit signed values.
    EXPECT_EQ(edge.blankIdx, 2147483647);
    EXPECT_EQ(edge.defaultPromptId, -2147483648LL);
}

// read accepts only a regular file: a nonexistent path, a directory and a FIFO all throw
// PlatformError. Opening a FIFO for reading with no writer blocks, so the FIFO case would hang
// rather than fail if it were opened.
TEST(MultilingualConfig, ReadsOnlyARegularFile) {
    // The process id in the folder name keeps parallel runs of the test binary from sharing files.
    const fs::path folder = fs::temp_directory_path() / ("multilingual-config-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    platform::FileIO::writeFile(folder / "metadata.json", R"({"chunk_mel_frames": 56, "num_prompts": 12})");
    const Config config = Config::read(folder / "metadata.json");
    // The same 56 mel frames give the same 8960 samples as parse does on that text.
    EXPECT_EQ(config.chunkSamples(), 8960);
    EXPECT_EQ(config.numPrompts, 12);

    EXPECT_THROW(Config::read(folder / "missing.json"), platform::PlatformError);
    EXPECT_THROW(Config::read(folder), platform::PlatformError);
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    EXPECT_THROW(Config::read(folder / "fifo.json"), platform::PlatformError);
    fs::remove_all(folder);
}

// promptId matches case-insensitively and treats '_' like '-'. An exact full tag wins, so "en_US"
// and "EN-us" give 7. Otherwise the language part alone is looked up, so "en-GB" gives 3. Anything
// unmatched, absent or empty gives default_prompt_id 101. A stray separator at either end still
// finds "en".
TEST(MultilingualConfig, PromptIdsByLanguage) {
    Config config = Config::parse(R"({"default_prompt_id": 101, "prompt_dictionary": {"en": 3, "en-US": 7}})");
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {"en_US", 7}, {"EN-us", 7},        {"en-US", 7}, {"en-GB", 3}, {"en", 3},  {"EN", 3},
        {"fr", 101},  {std::nullopt, 101}, {"", 101},    {"-en", 3},   {"en-", 3}, {"_en", 3},
    };
    for (const auto& [language, id] : cases) {
        SCOPED_TRACE(language.value_or("(none)"));
        EXPECT_EQ(config.promptId(language), id);
    }
    // A default Config's dictionary holds only "auto" → 101, so "en" falls through to the default
    // prompt id, which is also 101.
    const Config builtIn;
    EXPECT_EQ(builtIn.promptId("auto"), 101);
    EXPECT_EQ(builtIn.promptId("en"), 101);
    // With an empty dictionary only the default prompt id can answer.
    config.promptDictionary.clear();
    EXPECT_EQ(config.promptId("en"), 101);
}

// Vocabulary of the tokenizer tests: 5 "▁hel", 6 "lo", 7 "▁world", 9 "<en>", 10 "<de>", 11 "xx",
// 12 "<>", 13 "▁▁a", 14 " \t", 15 "\n".
NemotronMultilingualTokenizer tokenizer(std::unordered_set<std::int64_t> tags = {9}) {
    // The Tokenizer is built from a map of decimal id strings to pieces. The tags set picks which
    // ids count as language tags, so each test chooses its own.
    return NemotronMultilingualTokenizer(Tokenizer(std::map<std::string, std::string>{{"5", "\u2581hel"},
                                                                                      {"6", "lo"},
                                                                                      {"7", "\u2581world"},
                                                                                      {"9", "<en>"},
                                                                                      {"10", "<de>"},
                                                                                      {"11", "xx"},
                                                                                      {"12", "<>"},
                                                                                      {"13", "\u2581\u2581a"},
                                                                                      {"14", " \t"},
                                                                                      {"15", "\n"}}),
                                         std::move(tags));
}

// Ids in the tag set are dropped from the text. The first tag whose id has a piece gives the
// language with its angle brackets stripped, so "<>" detects an empty language rather than none.
// Other pieces are joined with "▁" turned into spaces and runs of spaces collapsed to one. Spaces
// and tabs are trimmed only at the two ends.
TEST(MultilingualTokenizer, DecodesWithoutTagsAndDetectsTheFirstLanguage) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::unordered_set<std::int64_t> tags;
        std::string text;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {{9, 5, 6, 7}, {9}, "hello world", "en"},
        {{5, 6, 9, 7}, {9}, "hello world", "en"},
        {{}, {9}, "", std::nullopt},
        {{5, 6, 9, 10, 7}, {9, 10}, "hello world", "en"},
        {{10, 9}, {9, 10}, "", "de"},
        {{11, 5}, {11}, "hel", "xx"},
        {{12}, {12}, "", ""},
        // A tag without a piece leaves the detection to a later tag.
        {{99, 10, 5}, {99, 10}, "hel", "de"},
        // Unknown ids contribute nothing; runs of spaces collapse; no leading space.
        {{13, 42, 7}, {}, "a world", std::nullopt},
        {{7, 7}, {}, "world world", std::nullopt},
        // Inside the text as well: "▁hel▁▁a" and "▁world▁▁a▁▁a"; a tab between spaces stays.
        {{5, 13}, {}, "hel a", std::nullopt},
        {{7, 13, 13}, {}, "world a a", std::nullopt},
        {{5, 14, 7}, {}, "hel \t world", std::nullopt},
        // Spaces and tabs are trimmed at the ends, line breaks are not.
        {{14, 5, 14}, {}, "hel", std::nullopt},
        {{15, 5, 15}, {}, "\n hel\n", std::nullopt},
        // Tags outside the set are plain pieces.
        {{9, 5}, {}, "<en> hel", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        // A fresh tokenizer per case, because the tag set differs between cases.
        const auto decoded = tokenizer(c.tags).decode(c.ids);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.detectedLanguage, c.language);
    }
}

// rawToken returns the stored piece unchanged, "▁" included, or nullopt for an unknown id.
// langTagTokenId matches a language only against tag pieces written in brackets, with exact case
// and no region, so "EN" and "en-US" find nothing.
TEST(MultilingualTokenizer, RawTokensTagLookupAndBrackets) {
    const auto t = tokenizer({9, 10, 11});
    EXPECT_EQ(t.rawToken(5), "\u2581hel");
    EXPECT_EQ(t.rawToken(404), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("en"), 9);
    EXPECT_EQ(t.langTagTokenId("de"), 10);
    EXPECT_EQ(t.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("en-US"), std::nullopt);
    EXPECT_EQ(t.langTagTokenId("xx"), std::nullopt);  // its piece has no brackets

    const std::pair<const char*, const char*> brackets[] = {
        {"<ja>", "ja"}, {"ja", "ja"}, {"<>", ""}, {"<", "<"}, {">", ">"}, {"<ja", "<ja"}, {"", ""}, {"<<x>>", "<x>"}};
    for (const auto& [in, out] : brackets) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out) << in;
}

// The path constructor reads the same id-to-piece JSON from disk. A nonexistent or malformed file
// makes the constructor throw, of whichever exception type.
TEST(MultilingualTokenizer, ReadsTheVocabularyFileAndPassesItsErrorsOn) {
    const fs::path folder = fs::temp_directory_path() / ("multilingual-tokenizer-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    platform::FileIO::writeFile(folder / "tokenizer.json", R"({"1": "\u2581hi", "2": "<fr>"})");
    const NemotronMultilingualTokenizer fromFile(folder / "tokenizer.json", {2});
    const std::int64_t ids[] = {2, 1};
    // Id 2 is the tag "<fr>", so it is left out of the text and gives "fr". "▁hi" becomes "hi"
    // once its leading space is trimmed.
    EXPECT_EQ(fromFile.decode(ids), (NemotronMultilingualDecoded{"hi", "fr"}));
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(folder / "missing.json", {}));
    platform::FileIO::writeFile(folder / "broken.json", "{\"1\": ");
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(folder / "broken.json", {}));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sonaric
