/*
 * Tests for the JSON wrapper that pin down exact output text: escaping, number formatting and key
 * order from encode, and how integerValue maps numbers to int64 or nullopt. JSON::Writer builds
 * text one call at a time, and its state must stay balanced: a failed value leaves the text as it
 * was, and a call out of order throws. Parsing and file reading report failures as PlatformError
 * in the cocoa domain, carrying an underlying error or the file path. A separate test bounds how
 * deeply arrays may nest before parsing refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/PlatformError.hpp"

using namespace platform;
using foundation_test::ScratchFolder;

TEST(JSON, EncodesLikeThePlatformEncoder) {
    nlohmann::ordered_json segment;
    segment["text"] = "a/b \"q\" \\ \n\t\u0001 \u00E9\U0001F600";
    segment["start"] = 1.0;
    segment["end"] = 2.5;
    segment["speaker"] = "S1";
    EXPECT_EQ(JSON::encode(segment),
              "{\"text\":\"a\\/b \\\"q\\\" \\\\ \\n\\t\\u0001 "
              "\u00E9\U0001F600\",\"start\":1,\"end\":2.5,\"speaker\":\"S1\"}");
    // With withoutEscapingSlashes the '/' is written as is, unlike the first expectation above.
    EXPECT_EQ(JSON::encode(nlohmann::ordered_json{{"p", "a/b"}}, {.withoutEscapingSlashes = true}), "{\"p\":\"a/b\"}");
    EXPECT_EQ(JSON::encode(nlohmann::ordered_json::array()), "[]");
    EXPECT_EQ(JSON::encode(nlohmann::ordered_json::object()), "{}");
    nlohmann::ordered_json mixed = nlohmann::ordered_json::array(
        {-3, std::numeric_limits<std::uint64_t>::max(), true, nullptr, 0.1, 1e-05, 1e16, -0.0, 14401.0});
    // Each number keeps its full or shortest text: uint64 max is written in full, 1e16 as 1e+16,
    // 1e-05 stays as written, -0.0 keeps its sign as -0, and whole 14401.0 loses its fraction.
    EXPECT_EQ(JSON::encode(mixed), "[-3,18446744073709551615,true,null,0.1,1e-05,1e+16,-0,14401]");
    // Keys keep the order given; a sorted document keeps its sorted order.
    EXPECT_EQ(JSON::encode(nlohmann::ordered_json{{"b", 1}, {"a", 2}}), "{\"b\":1,\"a\":2}");
    // nlohmann::json keeps object keys sorted, so "a" comes first whatever order the initializer
    // gave.
    EXPECT_EQ(JSON::encode(nlohmann::json{{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
    // Ill-formed text bytes are repaired, never written as invalid JSON.
    EXPECT_EQ(JSON::encode(nlohmann::ordered_json("x\xFFy")), "\"x\uFFFDy\"");
}

TEST(JSON, IntegerValuesReadLikeTheirPlatformCounterpart) {
    // Traced against the expected list: 2.0 is whole and gives 2, while 2.5 gives nullopt.
    // 9223372036854775807 and -9223372036854775808 are the int64 limits and pass exactly, but
    // 9223372036854775808 is one past the maximum and gives nullopt. 1e3 gives 1000, and true, "4"
    // and null give nullopt.
    const auto document = JSON::parse(
        R"([7, -3, 2.0, 2.5, 9223372036854775807, 9223372036854775808, -9223372036854775808, 1e3, true, "4", null])");
    std::vector<std::optional<std::int64_t>> values;
    for (const auto& element : document) values.push_back(JSON::integerValue(element));
    const std::vector<std::optional<std::int64_t>> expected{7,
                                                            -3,
                                                            2,
                                                            std::nullopt,
                                                            std::numeric_limits<std::int64_t>::max(),
                                                            std::nullopt,
                                                            std::numeric_limits<std::int64_t>::min(),
                                                            1000,
                                                            std::nullopt,
                                                            std::nullopt,
                                                            std::nullopt};
    EXPECT_EQ(values, expected);
    // 9.5e18 is whole but above the int64 maximum of about 9.22e18, so it gives no value.
    EXPECT_EQ(JSON::integerValue(JSON::parseOrdered("9.5e18")), std::nullopt);
}

TEST(JSON, WriterGivesFloatsTheirOwnText) {
    JSON::Writer writer;
    // A float is written with the shortest text for a float, so 0.1f reads 0.1 rather than its
    // longer double value, and 1e8f reads 1e+08.
    writer.beginObject().key("embedding").beginArray().value(0.1f).value(1e8f).value(0.1).endArray();
    writer.key("rho").beginArray().endArray().key("cluster").value(-2).endObject();
    EXPECT_EQ(std::move(writer).take(), "{\"embedding\":[0.1,1e+08,0.1],\"rho\":[],\"cluster\":-2}");
}

// NaN and infinity can't be written as JSON, so both encode and the Writer refuse them.
TEST(JSON, NonFiniteNumbersFailWithoutChangingTheText) {
    EXPECT_THROW(JSON::encode(nlohmann::ordered_json::array({1.0, std::nan("")})), PlatformError);
    try {
        JSON::encode(nlohmann::ordered_json{{"x", std::numeric_limits<double>::infinity()}});
        ADD_FAILURE() << "encoded infinity";
    } catch (const PlatformError& e) {
        // The error names the cocoa domain with coderInvalidValue, not just any PlatformError.
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::coderInvalidValue));
    }
    JSON::Writer writer;
    writer.beginArray().value(1);
    // Both failed values, the nested array holding NaN and the lone NaN float, leave no partial
    // text behind, so the writer carries on and ends with [1,3].
    EXPECT_THROW(writer.value(nlohmann::ordered_json::array({2.0, std::nan("")})), PlatformError);
    EXPECT_THROW(writer.value(std::numeric_limits<float>::quiet_NaN()), PlatformError);
    writer.value(3).endArray();
    EXPECT_EQ(writer.text(), "[1,3]");
}

TEST(JSON, WriterRefusesMisuse) {
    // Each misuse throws: a key outside an object, a value where an object wants a key, closing an
    // array with endObject, and a second top-level value.
    EXPECT_THROW(JSON::Writer().key("x"), Error);
    EXPECT_THROW(JSON::Writer().beginObject().value(1), Error);
    EXPECT_THROW(JSON::Writer().beginArray().endObject(), Error);
    EXPECT_THROW(JSON::Writer().value(1).value(2), Error);
    JSON::Writer open;
    open.beginArray();
    // take refuses text whose array is still open.
    EXPECT_THROW(std::move(open).take(), Error);
}

TEST(JSON, ParsingAndReadingFiles) {
    EXPECT_EQ(JSON::parse("{\"b\":1,\"a\":[true,null]}")["a"][0], true);
    // parseOrdered keeps document order, so the first key is "b" even though "a" sorts first.
    const auto ordered = JSON::parseOrdered("{\"b\":1,\"a\":2}");
    EXPECT_EQ(ordered.begin().key(), "b");
    try {
        JSON::parse("{\"a\":");
        ADD_FAILURE() << "parsed a broken document";
    } catch (const PlatformError& e) {
        // A truncated document maps to propertyListReadCorrupt and keeps the parser's own error as
        // the underlying one.
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::propertyListReadCorrupt));
        EXPECT_NE(e.underlying(), nullptr);
    }

    ScratchFolder folder;
    FileIO::writeFile(folder / "config.json", "{\"z\":1,\"y\":{\"x\":\"\u00E9\"}}");
    EXPECT_EQ(JSON::readRegularFile(folder / "config.json", 64)["y"]["x"], "\u00E9");
    EXPECT_EQ(JSON::readOrderedRegularFile(folder / "config.json", 64).begin().key(), "z");
    FileIO::writeFile(folder / "broken.json", "{\"z\":1,,}");
    try {
        JSON::readRegularFile(folder / "broken.json", 64);
        ADD_FAILURE() << "read a broken file";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::propertyListReadCorrupt));
        // A corrupt file's error carries its path, and its description names the file.
        EXPECT_EQ(e.filePath(), (folder / "broken.json").string());
        EXPECT_NE(e.errorDescription().find("broken.json"), std::string::npos);
    }
    try {
        JSON::readRegularFile(folder / "absent.json", 64);
        ADD_FAILURE() << "read a missing file";
    } catch (const PlatformError& e) {
        // A missing file is told apart from a corrupt one by fileReadNoSuchFile.
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadNoSuchFile));
    }
}

TEST(JSON, NestingLimit) {
    // 600 nested arrays are refused, while 500 parse and encode back to the same text, so the
    // limit lies between the two.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_THROW(JSON::parse(deep), PlatformError);
    const std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_EQ(JSON::encode(JSON::parseOrdered(fine)), fine);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(JSON::parse("[\"" + std::string(1000, '[') + "\"]"));
}
