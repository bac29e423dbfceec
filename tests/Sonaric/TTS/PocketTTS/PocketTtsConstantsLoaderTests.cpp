/*
 * Tests PocketTtsConstantsLoader against a pack built in a temporary directory. The fixture writes
 * a minimal valid set of constants under english/constants_bin. Each test then overwrites or
 * removes single files and compares the loaded values, or the thrown LoadError, with expected
 * ones. The voice tests build safetensors files from per-layer cache and offset entries and check
 * either the resulting cache snapshot or the exact error text and numbers. failure() turns a
 * thrown LoadError into a value, so a whole table of error cases can be checked with EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/Safetensors/SafetensorsWriter.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using sonaric::testing::rawBytes;
using sonaric::testing::SafetensorsEntry;
using sonaric::testing::safetensorsEntryText;
using sonaric::testing::safetensorsFile;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Case = LoadError::Case;

// Writes in binary mode and replaces any existing file, which lets a test overwrite a fixture file
// in place.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Produces count consecutive floats as raw bytes, so a loaded value reveals its index. For
// example, floats(3, 0.5f) holds 0.5, 1.5 and 2.5.
std::string floats(std::size_t count, float base = 0.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = base + static_cast<float>(i);
    return rawBytes(values);
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // Builds the minimal valid pack: a 32-float BOS embedding, a 2048-float text table and a
    // one-piece tokenizer model. The row-driven test calls this again for each row to undo the
    // previous row's change. create_directories accepts a directory that already exists.
    void SetUp() override {
        fs::create_directories(constants());
        put(constants() / "bos_emb.bin", floats(32));
        put(constants() / "text_embed_table.bin", floats(2 * 1024, 0.5f));
        put(constants() / "tokenizer.model", sonaric::testing::sentencePieceModel({{"\u2581a", -1.0f}}));
    }

    // This language folder is what load() and loadVoice() receive; the files themselves sit in its
    // constants_bin subfolder.
    fs::path root() const { return directory.path() / "english"; }
    fs::path constants() const { return root() / "constants_bin"; }

    // Returns the LoadError that call throws. If nothing is thrown, it records a test failure and
    // returns a placeholder so the caller still has a value to compare. Any other exception type
    // propagates and fails the test.
    template <class F>
    LoadError failure(F&& call) {
        try {
            call();
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "no LoadError";
        return LoadError::malformed("");
    }

    // The fixture owns this temporary directory, and every path the tests use lies under it.
    sonaric::testing::TemporaryDirectory directory;
};

// Values trace back to floats(): the BOS embedding starts at 1, so index 31 holds 32. The table
// starts at 0.5, so index 1024 holds 1024.5. bos_before_voice starts at 3, so index 1023 holds
// 1026. The tokenizer's only piece gets id 0.
TEST_F(PocketTtsConstantsLoaderTest, LoadsAGeneratedPack) {
    // The file is 130 bytes, two more than 32 floats, and the loader still yields exactly 32
    // values.
    put(constants() / "bos_emb.bin", floats(32, 1.0f) + "xy");  // trailing bytes are ignored
    put(constants() / "bos_before_voice.bin", floats(1024, 3.0f));
    const auto bundle = PocketTtsConstantsLoader::load(root());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 32.0f);
    ASSERT_EQ(bundle.textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle.textEmbedTable[1024], 1024.5f);
    EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<std::int64_t>{0}));
    ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
    EXPECT_EQ(bundle.bosBeforeVoice->at(1023), 1026.0f);

    // bos_before_voice is optional: removing it gives an empty optional instead of an error.
    fs::remove(constants() / "bos_before_voice.bin");
    EXPECT_FALSE(PocketTtsConstantsLoader::load(root()).bosBeforeVoice.has_value());
}

// Sizes in the expected errors are counted in floats. 124 bytes is 31 of the 32 BOS floats, and
// 4000 bytes is 1000 of a 1024-float voice frame. The table must be a whole, non-empty number of
// 1024-float rows, so 0 and 1025 both fail.
TEST_F(PocketTtsConstantsLoaderTest, SizeAndPresenceErrorsOfThePackFiles) {
    struct Row {
        const char* name;
        const char* file;
        std::optional<std::string> contents;  // absent removes the file
        LoadError expected;
    };
    const Row rows[] = {
        {"short bos", "bos_emb.bin", std::string(124, '\0'), LoadError::invalidSize("bos_emb", 32, 31)},
        {"missing bos", "bos_emb.bin", std::nullopt, LoadError::fileNotFound("bos_emb")},
        {"empty table", "text_embed_table.bin", std::string(), LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"ragged table", "text_embed_table.bin", floats(1025), LoadError::invalidSize("text_embed_table", 1024, 1025)},
        {"missing table", "text_embed_table.bin", std::nullopt, LoadError::fileNotFound("text_embed_table")},
        {"missing tokenizer", "tokenizer.model", std::nullopt, LoadError::fileNotFound("tokenizer.model")},
        {"broken tokenizer", "tokenizer.model", std::string("\x13", 1), LoadError::tokenizerLoadFailed("invalidData")},
        {"short voice frame", "bos_before_voice.bin", std::string(4000, '\0'),
         LoadError::invalidSize("bos_before_voice", 1024, 1000)},
    };
    // SetUp never writes bos_before_voice, so the removal at the end of each iteration keeps the
    // short voice frame from leaking into the following rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.contents)
            put(constants() / row.file, *row.contents);
        else
            fs::remove(constants() / row.file);
        // The loaded bundle is discarded; only the thrown error is compared.
        EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::load(root()); }), row.expected);
        fs::remove(constants() / "bos_before_voice.bin");
    }
}

// 4,096,000 bytes is 1,024,000 floats, or 1000 rows of 1024, and all of them must be kept.
TEST_F(PocketTtsConstantsLoaderTest, ATableOfAThousandRowsLoadsWhole) {
    put(constants() / "text_embed_table.bin", std::string(4'096'000, '\0'));
    EXPECT_EQ(PocketTtsConstantsLoader::load(root()).textEmbedTable.size(), 1'024'000u);
}

// A directory in place of the table surfaces as a PlatformError rather than a LoadError.
TEST_F(PocketTtsConstantsLoaderTest, ATableThatIsNotARegularFileIsRefused) {
    fs::remove(constants() / "text_embed_table.bin");
    fs::create_directory(constants() / "text_embed_table.bin");
    EXPECT_THROW(PocketTtsConstantsLoader::load(root()), platform::PlatformError);
}

// One layer's cache: shape [2, 1, S, 16, 64] with recognisable values, and its offset.
std::vector<SafetensorsEntry> layerEntries(int layer, std::int64_t seq, std::int64_t offset) {
    // Each value is layer * 100000 + index, so every layer's data is distinct. For example, the
    // last value of layer 1 with seq 2 is 100000 + 4095.
    std::vector<float> cache(static_cast<std::size_t>(2 * seq * 16 * 64));
    for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(layer * 100000 + i);
    const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    return {{prefix + "cache", "F32", {2, 1, seq, 16, 64}, rawBytes(cache)},
            {prefix + "offset", "I64", {1}, rawBytes(std::vector<std::int64_t>{offset})}};
}

// Layer n gets offset 40 + n. The two extra entries, one with a non-numeric layer index and one
// that is neither a cache nor an offset, must not stop a valid voice from loading.
std::string voiceFile(std::initializer_list<int> layers, std::int64_t seq = 2) {
    std::vector<SafetensorsEntry> entries;
    for (int layer : layers)
        for (auto& entry : layerEntries(layer, seq, 40 + layer)) entries.push_back(std::move(entry));
    entries.push_back({"transformer.layers.x.self_attn/cache", "F32", {1}, floats(1)});
    entries.push_back({"transformer.layers.0.self_attn/other", "F32", {1}, floats(1)});
    return safetensorsFile(entries);
}

// Layers are written in the order 1, 0, 2, but the snapshot holds them by index. cacheSeqLen comes
// from the third cache dimension, and a voice loaded this way carries no audio prompt.
TEST_F(PocketTtsConstantsLoaderTest, LoadsAVoiceWithEveryLayerInOrder) {
    put(constants() / "alba.safetensors", voiceFile({1, 0, 2}, 3));
    const auto voice = PocketTtsConstantsLoader::loadVoice("alba", root());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot.has_value());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 3u);
    for (int layer = 0; layer < 3; ++layer) {
        const auto& entry = voice.cacheSnapshot->layers[static_cast<std::size_t>(layer)];
        ASSERT_EQ(entry.cache.size(), 2u * 3 * 16 * 64);
        EXPECT_EQ(entry.cache.back(), static_cast<float>(layer * 100000 + entry.cache.size() - 1));
        EXPECT_EQ(entry.offset, 40 + layer);
    }
}

// Characters other than letters, digits and underscores are dropped, so "../my_voice2" and
// "my_voice-2" both resolve to my_voice2. "../.." leaves nothing and is refused by name. The
// non-ASCII letter in "café" is kept, so that lookup fails only because the file is absent.
TEST_F(PocketTtsConstantsLoaderTest, VoiceNamesKeepOnlyLettersNumbersAndUnderscores) {
    put(constants() / "my_voice2.safetensors", voiceFile({0}));
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("../my_voice2", root()).cacheSnapshot->layers.size(), 1u);
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("my_voice-2", root()).cacheSnapshot->layers.size(), 1u);
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("../..", root()); }),
              LoadError::fileNotFound("invalid voice name: ../.."));
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("caf\u00E9", root()); }),
              LoadError::fileNotFound("caf\u00E9.safetensors"));
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceFileErrorsCarryTheirTextsAndNumbers) {
    // A cache of shape [2, 1, 1, 16, 64] in F32 is 2048 floats, or 8192 bytes. The I64 offset
    // takes the next 8, so goodData's 8200 bytes exactly cover both.
    const std::string cache0 =
        safetensorsEntryText("transformer.layers.0.self_attn/cache", "F32", {2, 1, 1, 16, 64}, 0, 8192);
    const std::string offset0 = safetensorsEntryText("transformer.layers.0.self_attn/offset", "I64", {1}, 8192, 8200);
    const std::string goodData(8200, '\0');
    auto withHeader = [&](const std::string& entries) { return safetensorsFile("{" + entries + "}", goodData); };
    // The first 8 bytes of a safetensors file hold the header length. Setting all of them to 0xFF
    // claims 18446744073709551615, while the file is only 10 bytes long.
    std::string hugeLength = safetensorsFile("{}", "");
    hugeLength.replace(0, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    std::string overflow = safetensorsFile("{}", "");
    overflow[0] = 3;  // claims 3 header bytes where 2 exist
    // The tensor ends at 8201, one byte past the 8200 data bytes.
    const std::string pastEnd = withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,8201]}");
    const std::string farPastEnd =
        withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,9223372036854775807]}");
    const auto pastEndLength = static_cast<std::int64_t>(pastEnd.size());
    // The header size is the file size minus the data and the 8-byte length prefix. The expected
    // end position is therefore 8 + header + 8201.
    const auto pastEndHeader = pastEndLength - 8200 - 8;
    struct Row {
        const char* name;
        std::string file;
        LoadError expected;
    };
    // Every voice error text starts with the file name.
    const std::string f = "v.safetensors: ";
    // Rows run roughly in the order the loader checks a file: overall size, header length, JSON
    // shape, entry fields, offsets against the file, and finally the per-layer shape and dtype.
    // The "offset shorter than 8 bytes" row declares I64 [1] over a 4-byte span, so it is rejected
    // with the shape/dtype message.
    const Row rows[] = {
        {"too small", std::string(7, '\0'), LoadError::invalidSize(f + "too small", 8, 7)},
        {"header beyond Int.max", hugeLength,
         LoadError::invalidSize(f + "header length 18446744073709551615 exceeds Int.max", INT64_MAX, 10)},
        {"header overflow", overflow, LoadError::invalidSize(f + "header overflow", 10, 3)},
        {"not an object", safetensorsFile("[1]", ""), LoadError::malformed(f + "header is not a JSON object")},
        {"no cache entries", safetensorsFile({{"other", "F32", {1}, floats(1)}}),
         LoadError::invalidSize(f + "no transformer.layers.*.self_attn/cache entries", 1, 0)},
        {"gap", voiceFile({0, 1, 3}), LoadError::invalidSize(f + "layer indices not contiguous (gap at 2)", 2, 3)},
        {"indices differ",
         withHeader(cache0 + "," +
                    safetensorsEntryText("transformer.layers.1.self_attn/cache", "F32", {2, 1, 1, 16, 64}, 0, 8192) +
                    "," + offset0),
         LoadError::malformed(f + "cache/offset layer indices differ (caches: [0, 1], offsets: [0])")},
        {"missing dtype", withHeader("\"t\":{\"shape\":[1],\"data_offsets\":[0,4]}"),
         LoadError::malformed(f + "malformed entry 't'")},
        {"three offsets", withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4,8]}"),
         LoadError::malformed(f + "malformed entry 't'")},
        {"text in shape", withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[\"1\"],\"data_offsets\":[0,4]}"),
         LoadError::malformed(f + "bad shape for 't'")},
        {"fractional shape", withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1.5],\"data_offsets\":[0,4]}"),
         LoadError::malformed(f + "bad shape for 't'")},
        {"shape beyond 64 bits",
         withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[18446744073709551615],\"data_offsets\":[0,4]}"),
         LoadError::malformed(f + "bad shape for 't'")},
        {"negative begin", withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[-8,4]}"),
         LoadError::malformed(f + "bad offsets for 't'")},
        {"offset beyond 64 bits",
         withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,9223372036854775808]}"),
         LoadError::malformed(f + "bad offsets for 't'")},
        {"negative span", withHeader("\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[8,4]}"),
         LoadError::invalidSize(f + "negative span for 't'", 8, 4)},
        {"overflows file", pastEnd,
         LoadError::invalidSize(f + "tensor 't' overflows file", pastEndLength, 8 + pastEndHeader + 8201)},
        {"overflows at Int.max", farPastEnd,
         LoadError::invalidSize(f + "tensor 't' overflows file", static_cast<std::int64_t>(farPastEnd.size()),
                                INT64_MAX)},
        {"bad cache shape",
         withHeader(safetensorsEntryText("transformer.layers.0.self_attn/cache", "F32", {2, 1, 1, 16, 32}, 0, 4096) +
                    "," + offset0),
         LoadError::malformed(f + "unexpected cache shape [2, 1, 1, 16, 32]")},
        {"cache dtype",
         withHeader(safetensorsEntryText("transformer.layers.0.self_attn/cache", "F16", {2, 1, 1, 16, 64}, 0, 4096) +
                    "," + offset0),
         LoadError::malformed(f + "layer 0 cache dtype F16 (want F32)")},
        {"offset dtype",
         withHeader(cache0 + "," +
                    safetensorsEntryText("transformer.layers.0.self_attn/offset", "I32", {1}, 8192, 8196)),
         LoadError::malformed(f + "layer 0 offset shape/dtype unexpected ([1], I32)")},
        {"offset shorter than 8 bytes",
         withHeader(cache0 + "," +
                    safetensorsEntryText("transformer.layers.0.self_attn/offset", "I64", {1}, 8196, 8200)),
         LoadError::malformed(f + "layer 0 offset shape/dtype unexpected ([1], I64)")},
    };
    // Each row overwrites the same v.safetensors. On a mismatch, the voice is loaded a second time
    // just to print the error's description.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        put(constants() / "v.safetensors", row.file);
        EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("v", root()); }), row.expected)
            << failure([&] { PocketTtsConstantsLoader::loadVoice("v", root()); }).describing();
    }
}

// Layer 0 has seq 2 and layer 1 has seq 3, so the mismatch is reported at layer 1 against layer
// 0's shape. For the truncated JSON, only the message prefix is checked, leaving the parser's own
// wording free.
TEST_F(PocketTtsConstantsLoaderTest, LayerShapeMismatchAndUnparsableHeaderAreMalformed) {
    std::vector<SafetensorsEntry> entries = layerEntries(0, 2, 0);
    for (auto& entry : layerEntries(1, 3, 0)) entries.push_back(std::move(entry));
    put(constants() / "v.safetensors", safetensorsFile(entries));
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("v", root()); }),
              LoadError::malformed(
                  "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 3, 16, 64] vs [2, 1, 2, 16, 64])"));
    put(constants() / "v.safetensors", safetensorsFile("{\"a\":", ""));
    const auto error = failure([&] { PocketTtsConstantsLoader::loadVoice("v", root()); });
    EXPECT_EQ(error.errorCase(), Case::malformed);
    EXPECT_TRUE(error.text().starts_with("v.safetensors: header JSON parse failed: ")) << error.text();
    EXPECT_EQ(failure([&] { PocketTtsConstantsLoader::loadVoice("absent", root()); }),
              LoadError::fileNotFound("absent.safetensors"));
}

}  // namespace
}  // namespace sonaric
