// Keyed JSON decoding: which DecodingError each kind of bad value gives, naming the key.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"

using namespace platform;
using Case = DecodingError::Case;

namespace {

DecodingError failure(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded";
    return DecodingError(Case::dataCorrupted, "<none>", "");
}

// A shared fixture with a null, a number, a bool, a number written as a string, a fraction, a
// lower-case hyphenated UUID, and the same UUID in upper case without hyphens.
const nlohmann::json object = nlohmann::json::parse(
    R"({"title":"Deep work","empty":null,"count":42,"flag":true,"text":"600","seconds":1500.5,
        "id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","badID":"E621E1F8C36C495A93FC0C247A3E6E5F"})");

}  // namespace

TEST(KeyedDecoding, ReadsValuesOfTheRightType) {
    EXPECT_EQ(KeyedDecoding::decodeString(object, "title"), "Deep work");
    EXPECT_EQ(KeyedDecoding::decodeDouble(object, "seconds"), 1500.5);
    // An integer in the JSON is accepted where a Double is asked for.
    EXPECT_EQ(KeyedDecoding::decodeDouble(object, "count"), 42.0);
    EXPECT_EQ(KeyedDecoding::decodeDoubleIfPresent(object, "seconds"), 1500.5);
    // An absent key and a null value both give nullopt.
    EXPECT_FALSE(KeyedDecoding::decodeDoubleIfPresent(object, "missing"));
    EXPECT_FALSE(KeyedDecoding::decodeDoubleIfPresent(object, "empty"));
    // The lower-case input comes back in upper case.
    EXPECT_EQ(KeyedDecoding::decodeUUID(object, "id").uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // parse accepts whitespace around the document.
    EXPECT_NO_THROW(KeyedDecoding::requireObject(KeyedDecoding::parse(" {} ")));
}

TEST(KeyedDecoding, EachBadValueNamesItsCaseAndKey) {
    struct Bad {
        std::function<void()> decode;
        Case expected;
        const char* key;
        const char* description;
    };
    // nlohmann::json can hold infinity as a double even though JSON text can't, which reaches the
    // dataCorrupted path of decodeDouble.
    const nlohmann::json infinite = {{"seconds", std::numeric_limits<double>::infinity()}};
    // The cases cover each path: an absent key gives keyNotFound, null gives valueNotFound, and a
    // wrong JSON type gives typeMismatch naming the type found. A value that can't be represented
    // gives dataCorrupted. The IfPresent variant turns only an absent key or null into nullopt, so
    // a string under "title" is still a mismatch.
    const Bad cases[] = {
        {[] { KeyedDecoding::decodeString(object, "status"); }, Case::keyNotFound, "status",
         "No value associated with key \"status\"."},
        {[] { KeyedDecoding::decodeString(object, "empty"); }, Case::valueNotFound, "empty",
         "Expected String value for key \"empty\" but found null instead."},
        {[] { KeyedDecoding::decodeString(object, "count"); }, Case::typeMismatch, "count",
         "Expected to decode String for key \"count\" but found a number instead."},
        {[] { KeyedDecoding::decodeDouble(object, "text"); }, Case::typeMismatch, "text",
         "Expected to decode Double for key \"text\" but found a string instead."},
        {[] { KeyedDecoding::decodeDouble(object, "flag"); }, Case::typeMismatch, "flag",
         "Expected to decode Double for key \"flag\" but found a bool instead."},
        {[] { KeyedDecoding::decodeDouble(object, "empty"); }, Case::valueNotFound, "empty",
         "Expected Double value for key \"empty\" but found null instead."},
        {[] { KeyedDecoding::decodeDoubleIfPresent(object, "title"); }, Case::typeMismatch, "title",
         "Expected to decode Double for key \"title\" but found a string instead."},
        {[&] { KeyedDecoding::decodeDouble(infinite, "seconds"); }, Case::dataCorrupted, "seconds",
         "The number for key \"seconds\" does not fit in Double."},
        {[] { KeyedDecoding::decodeUUID(object, "badID"); }, Case::dataCorrupted, "badID",
         "Attempted to decode UUID from invalid UUID string for key \"badID\"."},
        {[] {
             // Where the top level isn't an object there is no key, so the expected key is empty.
             KeyedDecoding::requireObject(nlohmann::json::array({1, 2}));
         },
         Case::typeMismatch, "", "Expected to decode a dictionary but found an array instead."},
    };
    for (const Bad& bad : cases) {
        const DecodingError error = failure(bad.decode);
        EXPECT_EQ(error.errorCase(), bad.expected) << bad.description;
        EXPECT_EQ(error.key(), bad.key) << bad.description;
        // what() must match the expected description exactly, not just contain it.
        EXPECT_STREQ(error.what(), bad.description);
    }
}

TEST(KeyedDecoding, TextThatIsNotJSONIsCorruptDataWithTheParsersReason) {
    // Four texts: empty, a truncated object, a trailing comma, and a number too large for a
    // double. Each must be dataCorrupted with no key.
    for (const char* text : {"", "{\"timerID\": ", "[1,]", "1e400"}) {
        const DecodingError error = failure([&] { KeyedDecoding::parse(text); });
        EXPECT_EQ(error.errorCase(), Case::dataCorrupted) << text;
        EXPECT_EQ(error.key(), "") << text;
        const std::string description = error.what();
        // The description must start with the fixed prefix (rfind at 0), add the parser's reason
        // after it, and leave out nlohmann's "[json.exception" tag.
        EXPECT_EQ(description.rfind("The given data was not valid JSON: ", 0), 0u) << description;
        EXPECT_GT(description.size(), std::string("The given data was not valid JSON: ").size()) << description;
        EXPECT_EQ(description.find("[json.exception"), std::string::npos) << description;
    }
}

TEST(KeyedDecoding, OptionalValuesAndArrays) {
    const nlohmann::json lists = nlohmann::json::parse(
        R"({"names":["a","b"],"ids":[1,-2,3e1],"none":null,"ratio":0.25,"count":7,"empty":[],
            "mixed":["a",1],"holes":[1,null],"fraction":[1.5],"notList":"a"})");
    EXPECT_EQ(KeyedDecoding::decodeFloatIfPresent(lists, "ratio"), 0.25f);
    EXPECT_EQ(KeyedDecoding::decodeFloatIfPresent(lists, "none"), std::nullopt);
    EXPECT_EQ(KeyedDecoding::decodeInt64IfPresent(lists, "count"), 7);
    EXPECT_EQ(KeyedDecoding::decodeInt64IfPresent(lists, "missing"), std::nullopt);
    EXPECT_EQ(KeyedDecoding::decodeStringArrayIfPresent(lists, "names"), (std::vector<std::string>{"a", "b"}));
    // 3e1 is whole and so decodes as the integer 30.
    EXPECT_EQ(KeyedDecoding::decodeInt64ArrayIfPresent(lists, "ids"), (std::vector<std::int64_t>{1, -2, 30}));
    // A present but empty array gives an empty vector, not nullopt.
    EXPECT_EQ(KeyedDecoding::decodeInt64ArrayIfPresent(lists, "empty"), std::vector<std::int64_t>{});
    EXPECT_EQ(KeyedDecoding::decodeStringArrayIfPresent(lists, "none"), std::nullopt);
    EXPECT_EQ(KeyedDecoding::decodeArray(lists, "names").size(), 2u);
    // Inside an array the error key is "Index N" with a zero-based position: "mixed" fails at its
    // string at index 1, "holes" at its null at index 1, and "fraction" at 1.5 at index 0. A value
    // that isn't an array, or a scalar of the wrong kind, is reported under its own key, and 0.25
    // read as Int64 is dataCorrupted.
    const struct {
        std::function<void()> decode;
        Case expected;
        std::string key;
    } cases[] = {
        {[&] { KeyedDecoding::decodeStringArrayIfPresent(lists, "mixed"); }, Case::typeMismatch, "Index 1"},
        {[&] { KeyedDecoding::decodeInt64ArrayIfPresent(lists, "holes"); }, Case::valueNotFound, "Index 1"},
        {[&] { KeyedDecoding::decodeInt64ArrayIfPresent(lists, "fraction"); }, Case::dataCorrupted, "Index 0"},
        {[&] { KeyedDecoding::decodeInt64ArrayIfPresent(lists, "notList"); }, Case::typeMismatch, "notList"},
        {[&] { KeyedDecoding::decodeArray(lists, "missing"); }, Case::keyNotFound, "missing"},
        {[&] { KeyedDecoding::decodeArray(lists, "none"); }, Case::valueNotFound, "none"},
        {[&] { KeyedDecoding::decodeFloatIfPresent(lists, "names"); }, Case::typeMismatch, "names"},
        {[&] { KeyedDecoding::decodeInt64IfPresent(lists, "ratio"); }, Case::dataCorrupted, "ratio"},
    };
    // Each case is checked for both the error case and the key, with the key also used as the
    // failure message.
    for (const auto& c : cases) {
        const DecodingError error = failure(c.decode);
        EXPECT_EQ(error.errorCase(), c.expected) << c.key;
        EXPECT_EQ(error.key(), c.key);
    }
}
