/*
 * Exercises the four-state Jieba-style hidden Markov model in two layers. MandarinJiebaHmmTables
 * holds start, transition and per-character emission log scores. It can be built from vectors,
 * parsed from three little-endian float32 byte strings, or loaded from a directory, and its
 * encoded() output feeds back into the parser, so round trips and parse faults are checked byte
 * for byte. MandarinJiebaHmm takes a set of tables and segments UTF-8 text. The tests pin down its
 * path choices for known words, unknown characters, canonical equivalence, ties and non-finite
 * scores.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

using sonaric::MandarinJiebaHmm;
using sonaric::MandarinJiebaHmmTables;
using LoadError = MandarinJiebaHmmTables::LoadError;

constexpr double kNeg = -1e9;  // "impossible" in these small tables, yet finite

// Begin/middle/end/single log probabilities that make 银行 and 中国 two-character words and 的 a
// word of its own; every other character is unknown.
MandarinJiebaHmmTables smallTables() {
    // Each four-value row is ordered begin, middle, end, single. Start allows only begin or
    // single, begin and middle go on to middle or end, and end and single go on to begin or
    // single. Tracing 银行的中国: 银 scores best as begin (-1), 行 as end (-1), 的 as single (-0.1), and
    // 中国 repeats the pattern, so the path B E S B E gives 银行 / 的 / 中国.
    return MandarinJiebaHmmTables(
        std::vector<double>{-0.5, kNeg, kNeg, -1.0},
        std::vector<std::vector<double>>{
            {kNeg, -1.0, -0.5, kNeg}, {kNeg, -1.0, -0.5, kNeg}, {-0.7, kNeg, kNeg, -0.7}, {-0.7, kNeg, kNeg, -0.7}},
        std::unordered_map<std::string, std::vector<double>>{
            {"银", {-1.0, -9.0, -9.0, -9.0}},
            {"行", {-9.0, -9.0, -1.0, -5.0}},
            {"中", {-1.0, -9.0, -9.0, -9.0}},
            {"国", {-9.0, -9.0, -1.0, -5.0}},
            {"的", {-9.0, -9.0, -9.0, -0.1}},
        });
}

// Writes the four IEEE bits of each float in little-endian order whatever the host byte order,
// matching the layout that encoded() produces and the parser reads.
std::string floats(const std::vector<float>& values) {
    std::string out;
    for (float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    }
    return out;
}

// One emission record is a 4-byte little-endian code point followed by four floats, 20 bytes in
// all, which is the record size the parser checks for.
std::string emitRecord(std::uint32_t codePoint, const std::vector<float>& values) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((codePoint >> (8 * k)) & 0xFF));
    return out + floats(values);
}

// Builds the tables from the three byte strings and returns the LoadError thrown. If construction
// succeeds, the test is marked failed and a placeholder error is returned so the caller's
// comparisons still run.
LoadError loadError(std::string_view start, std::string_view trans, std::string_view emit) {
    try {
        MandarinJiebaHmmTables tables(start, trans, emit);
    } catch (const LoadError& error) {
        return error;
    }
    ADD_FAILURE() << "no LoadError";
    return LoadError::truncated("(none)");
}

// The values just past either end of the range (4 and -1) give no state.
TEST(JiebaHmmState, RawValuesAndCases) {
    EXPECT_EQ(sonaric::jiebaHmmStateAllCases.size(), 4u);
    EXPECT_EQ(sonaric::rawValue(sonaric::JiebaHmmState::single), 3);
    EXPECT_EQ(sonaric::jiebaHmmStateFromRawValue(2), sonaric::JiebaHmmState::end);
    EXPECT_EQ(sonaric::jiebaHmmStateFromRawValue(4), std::nullopt);
    EXPECT_EQ(sonaric::jiebaHmmStateFromRawValue(-1), std::nullopt);
}

TEST(MandarinJiebaHmmTables, ParserFaults) {
    // Start must be 4 floats (16 bytes) and trans 16 floats (64 bytes), so every case except the
    // last breaks exactly one input.
    const std::string start = floats({-1, -2, -3, -4});
    const std::string trans(64, '\0');
    struct Case {
        std::string start, trans, emit;
        LoadError expected;
        std::string description;
    };
    // In the emission cases, 21 bytes is not a whole number of 20-byte records, U+D800 is a
    // surrogate and U+110000 is one past the Unicode range. All of these are reported as
    // truncated, with the code point in hex. The U+D800 case puts a valid record first, so a bad
    // record is still caught after a good one.
    const std::vector<Case> cases{
        {start.substr(0, 15), trans, "", LoadError::wrongSize("start", 16, 15),
         "Jieba HMM table start has size 15 bytes, expected 16"},
        {start + "x", trans, "", LoadError::wrongSize("start", 16, 17), ""},
        {start, trans.substr(0, 63), "", LoadError::wrongSize("trans", 64, 63),
         "Jieba HMM table trans has size 63 bytes, expected 64"},
        {start, trans, std::string(21, '\0'), LoadError::truncated("emit (size not a multiple of 20)"),
         "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, emitRecord(0x4E00, {0, 0, 0, 0}) + emitRecord(0xD800, {0, 0, 0, 0}),
         LoadError::truncated("emit codepoint U+D800"), "Jieba HMM table emit codepoint U+D800 is truncated"},
        {start, trans, emitRecord(0x110000, {0, 0, 0, 0}), LoadError::truncated("emit codepoint U+110000"), ""},
        {start, trans, emitRecord(0xFFFFFFFF, {0, 0, 0, 0}), LoadError::truncated("emit codepoint U+FFFFFFFF"), ""},
        // The start table is checked first, the emission table last.
        {"", "", std::string(3, '\0'), LoadError::wrongSize("start", 16, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.errorDescription());
        const LoadError error = loadError(c.start, c.trans, c.emit);
        EXPECT_EQ(error, c.expected);
        if (!c.description.empty()) {
            EXPECT_EQ(error.errorDescription(), c.description);
        }
    }
    // describing() renders the factory call that would rebuild the error, with the table name
    // quoted.
    EXPECT_EQ(LoadError::wrongSize("start", 16, 15).describing(), "wrongSize(\"start\", 16, 15)");
}

TEST(MandarinJiebaHmmTables, EncodedRoundTripsAtSinglePrecision) {
    const MandarinJiebaHmmTables tables(
        std::vector<double>{-0.1, -1e30, 0.3, -2.5},
        std::vector<std::vector<double>>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 0.1}},
        std::unordered_map<std::string, std::vector<double>>{
            {"行", {-1.1, -2.2, -3.3, -4.4}},
            {"a", {0, 0, 0, 0}},
            {"\U00020000", {1, 2, 3, 4}},
        });
    const auto encoded = tables.encoded();
    ASSERT_EQ(encoded.start.size(), 16u);
    ASSERT_EQ(encoded.trans.size(), 64u);
    ASSERT_EQ(encoded.emit.size(), 60u);
    // Ascending code points: "a", then 行, then U+20000.
    EXPECT_EQ(encoded.emit.substr(0, 4), std::string("a\0\0\0", 4));
    // Bytes 40 to 43 are the third record's code point, U+20000, in little-endian order.
    EXPECT_EQ(encoded.emit.substr(40, 4), std::string("\x00\x00\x02\x00", 4));

    const MandarinJiebaHmmTables parsed(std::string_view(encoded.start), std::string_view(encoded.trans),
                                        std::string_view(encoded.emit));
    for (int s = 0; s < 4; ++s) {
        // Each parsed value equals the original rounded to float and widened back, so -0.1 comes
        // back as the float nearest -0.1, not as -0.1 itself.
        EXPECT_EQ(parsed.start()[s], static_cast<double>(static_cast<float>(tables.start()[s])));
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(parsed.trans()[s][t], static_cast<double>(static_cast<float>(tables.trans()[s][t])));
    }
    ASSERT_EQ(parsed.emit().size(), 3u);
    EXPECT_EQ(parsed.emit().at("行")[2], static_cast<double>(-3.3f));
    // Re-encoding the parsed tables reproduces the emission bytes exactly, so parsing and encoding
    // agree on record order and precision.
    EXPECT_EQ(parsed.encoded().emit, encoded.emit);
}

TEST(MandarinJiebaHmmTables, LaterRecordReplacesEarlierAndEmptyEmitIsAllowed) {
    const std::string start = floats({0, 0, 0, 0});
    const std::string trans(64, '\0');
    // Both records are for U+4E00 (一): the second overwrites the first instead of raising a
    // duplicate error.
    const MandarinJiebaHmmTables tables(std::string_view(start), std::string_view(trans),
                                        emitRecord(0x4E00, {1, 1, 1, 1}) + emitRecord(0x4E00, {2, 2, 2, 2}));
    ASSERT_EQ(tables.emit().size(), 1u);
    EXPECT_EQ(tables.emit().at("一")[0], 2.0);
    // A zero-length emission string is valid and leaves no known characters.
    const MandarinJiebaHmmTables empty{std::string_view(start), std::string_view(trans), std::string_view()};
    EXPECT_TRUE(empty.emit().empty());
}

TEST(MandarinJiebaHmmTables, TablesOfTheWrongSizeAreRefused) {
    using Emit = std::unordered_map<std::string, std::vector<double>>;
    const std::vector<std::vector<double>> trans(4, std::vector<double>(4, 0.0));
    // Each throw breaks one shape rule: start needs four values, trans needs four rows of four,
    // every emission row needs four values, and an emission key may not be empty.
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0}, trans, Emit{}), std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, {{0, 0, 0, 0}}, Emit{}), std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0}}, Emit{}),
                 std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, trans, Emit{{"a", {0, 0, 0, 0, 0}}}), std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, trans, Emit{{"", {0, 0, 0, 0}}}), std::invalid_argument);
}

TEST(MandarinJiebaHmmTables, LoadReadsTheThreeFiles) {
    sonaric::testing::TemporaryDirectory directory;
    const auto encoded = smallTables().encoded();
    EXPECT_THROW(MandarinJiebaHmmTables::load(directory.path()), platform::PlatformError);
    platform::FileIO::writeFile(directory / "jieba_hmm_start.bin", encoded.start);
    platform::FileIO::writeFile(directory / "jieba_hmm_trans.bin", encoded.trans);
    // The emission file is read last: its absence is the failure.
    try {
        MandarinJiebaHmmTables::load(directory.path());
        ADD_FAILURE() << "no error";
    } catch (const platform::PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("jieba_hmm_emit.bin"), std::string::npos) << error.what();
    }
    platform::FileIO::writeFile(directory / "jieba_hmm_emit.bin", encoded.emit);
    // All five characters of smallTables survive the cycle of encoding, writing the files and
    // loading them back.
    EXPECT_EQ(MandarinJiebaHmmTables::load(directory.path()).emit().size(), 5u);
}

TEST(MandarinJiebaHmm, SegmentsWordsThatJoinBackToTheText) {
    const MandarinJiebaHmm hmm(smallTables());
    using Words = std::vector<std::string>;
    EXPECT_EQ(hmm.segment(""), Words{});
    EXPECT_EQ(hmm.segment("银"), Words{"银"});
    EXPECT_EQ(hmm.segment("银行的中国"), (Words{"银行", "的", "中国"}));
    // 的 scores -0.1 as single, and single may follow single, so each 的 is its own word.
    EXPECT_EQ(hmm.segment("的的"), (Words{"的", "的"}));
    // A lone 行 is one word even though its emission prefers end, because start permits only begin
    // or single.
    EXPECT_EQ(hmm.segment("行"), Words{"行"});
}

TEST(MandarinJiebaHmm, DecomposedCharactersFindTheirPrecomposedEntry) {
    // Transitions favour begin-middle-end; only a known é, which can only be a single, breaks that.
    const double inf = std::numeric_limits<double>::infinity();
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        std::vector<double>{0, -inf, -inf, 0},
        std::vector<std::vector<double>>{
            {-inf, 0, -1e37, -inf}, {-inf, -1e37, 0, -inf}, {0, -inf, -inf, -1e37}, {0, -inf, -inf, -1e37}},
        std::unordered_map<std::string, std::vector<double>>{
            {"a", {0, 0, 0, 0}}, {"b", {0, 0, 0, 0}}, {"\u00E9", {-1e38, -1e38, -1e38, 0}}}));
    using Words = std::vector<std::string>;
    EXPECT_EQ(hmm.segment("a\u00E9b"), (Words{"a", "\u00E9", "b"}));
    // e followed by U+0301 is scored as the precomposed é entry, yet the word keeps the decomposed
    // bytes, so the words still join back to the input.
    EXPECT_EQ(hmm.segment("ae\u0301b"), (Words{"a", "e\u0301", "b"}));
    // x is unknown, so every state gets the same emission, and the zero-cost begin-middle-end
    // transitions beat the -1e37 alternatives, giving a single word.
    EXPECT_EQ(hmm.segment("axb"), (Words{"axb"}));
}

TEST(MandarinJiebaHmm, UnknownCharactersFollowStartAndTransitionsOnly) {
    // Nothing known: the emissions are equal in every state, so start and trans decide: begin first,
    // then end, then single forever. The values are large enough to survive next to the unknown
    // emission of -3.14e38.
    const double inf = std::numeric_limits<double>::infinity();
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        std::vector<double>{-1e36, -inf, -inf, -2e36},
        std::vector<std::vector<double>>{
            {-inf, -5e36, -1e35, -inf}, {-inf, -inf, -inf, -inf}, {-inf, -inf, -inf, -1e35}, {-inf, -inf, -inf, -1e35}},
        std::unordered_map<std::string, std::vector<double>>{}));
    // Trace: begin, end, single, single costs -1e36 - 1e35 - 1e35 - 1e35 = -1.3e36. Starting in
    // single already costs -2e36, and middle only leads to -inf, so the split is 甲乙 / 丙 / 丁.
    EXPECT_EQ(hmm.segment("甲乙丙丁"), (std::vector<std::string>{"甲乙", "丙", "丁"}));
}

TEST(MandarinJiebaHmm, TiesKeepTheFirstPredecessorAndEndInEnd) {
    // All zeros: every score ties. Each state keeps its first listed predecessor (begin <- end,
    // end <- begin, ...), and the final tie between end and single goes to end, so the walk back
    // alternates begin/end from the last character: two-character words.
    const MandarinJiebaHmm zeros(MandarinJiebaHmmTables(
        std::vector<double>{0, 0, 0, 0}, std::vector<std::vector<double>>(4, std::vector<double>(4, 0.0)),
        std::unordered_map<std::string, std::vector<double>>{}));
    EXPECT_EQ(zeros.segment("甲乙丙丁"), (std::vector<std::string>{"甲乙", "丙丁"}));
    // Odd length: the walk back reaches position 0 through begin's first predecessor, single.
    EXPECT_EQ(zeros.segment("甲乙丙"), (std::vector<std::string>{"甲", "乙丙"}));
}

TEST(MandarinJiebaHmm, NonFiniteTablesStillCoverTheText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        std::vector<double>{nan, nan, nan, nan}, std::vector<std::vector<double>>(4, std::vector<double>(4, nan)),
        std::unordered_map<std::string, std::vector<double>>{{"乙", {nan, -INFINITY, INFINITY, nan}}}));
    std::string joined;
    // NaN scores make every comparison false, so the split itself is not pinned down; only that
    // the words concatenate to the original five characters is checked.
    for (const auto& word : hmm.segment("甲乙丙丁戊")) joined += word;
    EXPECT_EQ(joined, "甲乙丙丁戊");
}

}  // namespace
