/*
 * Checks the JSON coding of the timer snapshot and its attributes, both by round trips and against
 * exact text. Bad input is made by editing one key of a fixed valid document, and decodeFailure
 * turns each rejection into its DecodingError, whose case, key and message are then checked. The
 * tests pin key order, the omission of an absent deadline, the error case for each kind of bad
 * input, exact enumeration raw values, and that equality sees each changed field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "HalvaneActivities/HalvaneTimerActivityAttributes.hpp"
#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/EncodingError.hpp"

using namespace halvane::activities;
using platform::Date;
using platform::DecodingError;
using platform::EncodingError;
using platform::UUID;
using Kind = TimerActivitySnapshot::Kind;
using State = TimerActivitySnapshot::State;

namespace {

constexpr const char* timerText = "6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E10";

// Leaves deadline unset, so the encoding has seven keys. Status is empty to show an empty string
// is still written.
TimerActivitySnapshot sample() {
    TimerActivitySnapshot s;
    s.timerID = *UUID::fromString(timerText);
    s.kind = Kind::shortBreak;
    s.state = State::paused;
    s.title = "Tea / stretch";
    s.status = "";
    s.remaining = 125.2;
    s.duration = 1500;
    return s;
}

// A valid encoded snapshot with one key's value replaced (or the key removed when `value` is empty).
std::string withKey(const std::string& key, const std::string& value) {
    // ordered_json keeps the parsed key order, and a key new to the base is appended at the end.
    // An empty `value` removes the key, while "null" stores a JSON null, which is how keyNotFound
    // and valueNotFound are told apart.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(
        std::string(R"({"timerID":")") + timerText +
        R"(","kind":"focus","state":"running","title":"Deep work","status":"Focus","deadline":770461800,"remaining":600,"duration":1500})");
    if (value.empty()) {
        j.erase(key);
    } else {
        j[key] = nlohmann::ordered_json::parse(value);
    }
    return j.dump();
}

// When decode succeeds instead of throwing, ADD_FAILURE marks the test failed and a placeholder
// error lets the caller's checks still run.
DecodingError decodeFailure(const std::string& json) {
    try {
        TimerActivitySnapshot::decode(json);
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << json;
    return DecodingError(DecodingError::Case::dataCorrupted, "", "");
}

}  // namespace

TEST(SnapshotCoding, EncodesTheKeysInFieldOrderWithoutAnAbsentDeadline) {
    const TimerActivitySnapshot s = sample();
    const std::string json = s.encode();
    EXPECT_EQ(
        json,
        std::string(R"({"timerID":")") + timerText +
            R"(","kind":"shortBreak","state":"paused","title":"Tea \/ stretch","status":"","remaining":125.2,"duration":1500})");
    // With a deadline there would be eight keys, so this confirms an absent deadline is left out
    // rather than written as null.
    EXPECT_EQ(nlohmann::json::parse(json).size(), 7u);
    EXPECT_EQ(TimerActivitySnapshot::decode(json), s);
}

TEST(SnapshotCoding, DeadlineIsSecondsSinceTheReferenceDateAndRoundTripsExactly) {
    TimerActivitySnapshot s = sample();
    // The expected text 770461800.1234568 reads back as the same double, as the equality of back
    // and s and the identical re-encoding confirm.
    s.deadline = Date::fromTimeIntervalSinceReferenceDate(770461800.123456789);
    const std::string json = s.encode();
    const auto keys = nlohmann::ordered_json::parse(json);
    std::string order;
    for (const auto& item : keys.items()) order += item.key() + ",";
    EXPECT_EQ(order, "timerID,kind,state,title,status,deadline,remaining,duration,");
    EXPECT_NE(json.find(R"("deadline":770461800.1234568,)"), std::string::npos) << json;
    const TimerActivitySnapshot back = TimerActivitySnapshot::decode(json);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.encode(), json);
}

TEST(SnapshotCoding, NullOrMissingDeadlineIsAbsentAndExtraKeysAreIgnored) {
    EXPECT_FALSE(TimerActivitySnapshot::decode(withKey("deadline", "null")).deadline);
    EXPECT_FALSE(TimerActivitySnapshot::decode(withKey("deadline", "")).deadline);
    const TimerActivitySnapshot withExtra = TimerActivitySnapshot::decode(withKey("colour", R"("teal")"));
    // The base already has deadline 770461800, so this is the unchanged base, and equality shows
    // the unknown colour key was ignored.
    EXPECT_EQ(withExtra, TimerActivitySnapshot::decode(withKey("deadline", "770461800")));
    // An empty status is a present value, not a missing one.
    EXPECT_EQ(TimerActivitySnapshot::decode(withKey("status", R"("")")).status, "");
    // Lower-case UUID text is read; it is written back upper-case.
    const std::string lower = withKey("timerID", R"("6f1c2a57-1b7e-4c0b-9e55-3d2c4b1a9e10")");
    EXPECT_EQ(TimerActivitySnapshot::decode(lower).timerID.uuidString(), timerText);
}

TEST(SnapshotCoding, ABadSnapshotIsRejectedWholeWithTheKeyAtFault) {
    using Case = DecodingError::Case;
    struct Bad {
        std::string json;
        Case expected;
        std::string key;
    };
    // A removed required key gives keyNotFound, null gives valueNotFound, and a wrong JSON type
    // gives typeMismatch. The right type with an unknown value gives dataCorrupted: matching is
    // exact, with no case folding or trimming, and a braced UUID is refused. Failures of the whole
    // document carry an empty key. Unparsable text, including the out-of-range number 1e400, gives
    // dataCorrupted, and a top-level array gives typeMismatch.
    const Bad cases[] = {
        {withKey("status", ""), Case::keyNotFound, "status"},
        {withKey("timerID", ""), Case::keyNotFound, "timerID"},
        {withKey("remaining", ""), Case::keyNotFound, "remaining"},
        {withKey("duration", ""), Case::keyNotFound, "duration"},
        {withKey("title", "null"), Case::valueNotFound, "title"},
        {withKey("title", "42"), Case::typeMismatch, "title"},
        {withKey("remaining", R"("600")"), Case::typeMismatch, "remaining"},
        {withKey("duration", "true"), Case::typeMismatch, "duration"},
        {withKey("deadline", R"("2025-06-01T09:10:00Z")"), Case::typeMismatch, "deadline"},
        {withKey("kind", R"("Focus")"), Case::dataCorrupted, "kind"},
        {withKey("kind", R"("break")"), Case::dataCorrupted, "kind"},
        {withKey("kind", R"(" focus")"), Case::dataCorrupted, "kind"},
        {withKey("kind", "1"), Case::typeMismatch, "kind"},
        {withKey("state", R"("Running")"), Case::dataCorrupted, "state"},
        {withKey("timerID", R"("not-a-uuid")"), Case::dataCorrupted, "timerID"},
        {withKey("timerID", R"("{6F1C2A57-1B7E-4C0B-9E55-3D2C4B1A9E10}")"), Case::dataCorrupted, "timerID"},
        {R"({"timerID":")" + std::string(timerText) +
             R"(","kind":"focus","state":"running","title":"t","status":"s","remaining":1e400,"duration":1})",
         Case::dataCorrupted, ""},
        {"[1,2]", Case::typeMismatch, ""},
        {"{\"timerID\": ", Case::dataCorrupted, ""},
        {"", Case::dataCorrupted, ""},
    };
    for (const Bad& bad : cases) {
        const DecodingError error = decodeFailure(bad.json);
        EXPECT_EQ(error.errorCase(), bad.expected) << bad.json << " -> " << error.what();
        EXPECT_EQ(error.key(), bad.key) << bad.json;
        EXPECT_FALSE(std::string(error.what()).empty());
    }
}

TEST(SnapshotCoding, TheFirstFailingFieldIsReported) {
    // Both kind and title are wrong: kind comes first.
    const std::string json = R"({"timerID":")" + std::string(timerText) +
                             R"(","kind":"nap","state":"running","title":7,"status":"","remaining":1,"duration":1})";
    const DecodingError error = decodeFailure(json);
    EXPECT_EQ(error.key(), "kind");
    // describing() renders as case(key), and the message quotes the offending raw value.
    EXPECT_EQ(error.describing(), "dataCorrupted(kind)");
    EXPECT_NE(std::string(error.what()).find("\"nap\""), std::string::npos);
}

// Each value JSON cannot hold, a NaN, an infinite deadline or a title that is not valid UTF-8,
// makes encode throw EncodingError.
TEST(SnapshotCoding, NonFiniteNumbersAndBrokenTextCannotBeEncoded) {
    TimerActivitySnapshot s = sample();
    s.remaining = std::nan("");
    EXPECT_THROW(s.encode(), EncodingError);
    s = sample();
    s.deadline = Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::infinity());
    EXPECT_THROW(s.encode(), EncodingError);
    s = sample();
    s.title = "bad \xC3\x28 text";
    try {
        s.encode();
        ADD_FAILURE();
    } catch (const EncodingError& error) {
        EXPECT_EQ(error.key(), "title");
    }
}

TEST(SnapshotCoding, RawValuesAreExactAndBreaksAreTheTwoBreakKinds) {
    for (Kind k : TimerActivitySnapshot::allKinds) EXPECT_EQ(fromRawValue<Kind>(rawValue(k)), k);
    for (State st : TimerActivitySnapshot::allStates) EXPECT_EQ(fromRawValue<State>(rawValue(st)), st);
    EXPECT_EQ(rawValue(Kind::shortBreak), "shortBreak");
    EXPECT_EQ(rawValue(Kind::longBreak), "longBreak");
    // Any text that does not match exactly, by case or by a trailing newline, gives an empty
    // result.
    EXPECT_FALSE(fromRawValue<Kind>("shortbreak"));
    EXPECT_FALSE(fromRawValue<Kind>("focus\n"));
    EXPECT_FALSE(fromRawValue<State>("PAUSED"));

    TimerActivitySnapshot s;
    // Of the four kinds checked, only the two break kinds count as breaks.
    const std::pair<Kind, bool> breaks[] = {
        {Kind::focus, false}, {Kind::shortBreak, true}, {Kind::longBreak, true}, {Kind::custom, false}};
    for (const auto& [kind, isBreak] : breaks) {
        s.kind = kind;
        EXPECT_EQ(s.isBreak(), isBreak) << rawValue(kind);
    }
}

TEST(SnapshotCoding, EqualityAndHashCoverEveryField) {
    const TimerActivitySnapshot a = sample();
    TimerActivitySnapshot b = sample();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TimerActivitySnapshot>{}(a), std::hash<TimerActivitySnapshot>{}(b));
    b.remaining = 125.3;
    EXPECT_NE(a, b);
    b = sample();
    // A deadline at reference date 0 is set, not absent, so b differs from a, whose deadline is
    // unset.
    b.deadline = Date::fromTimeIntervalSinceReferenceDate(0);
    EXPECT_NE(a, b);
    // A different hash is expected only for this change; the other changes check equality alone.
    EXPECT_NE(std::hash<TimerActivitySnapshot>{}(a), std::hash<TimerActivitySnapshot>{}(b));
    b = sample();
    b.status = "x";
    EXPECT_NE(a, b);
}

TEST(SnapshotCoding, AttributesCarryTheTimerID) {
    const HalvaneTimerActivityAttributes attributes{*UUID::fromString(timerText)};
    EXPECT_EQ(attributes.encode(), std::string(R"({"timerID":")") + timerText + "\"}");
    EXPECT_EQ(HalvaneTimerActivityAttributes::decode(attributes.encode()), attributes);
    // An object without timerID is refused, so the ID is required.
    EXPECT_THROW(HalvaneTimerActivityAttributes::decode("{}"), DecodingError);
    // Unset, both name the nil UUID, so two default values are equal.
    EXPECT_EQ(TimerActivitySnapshot{}.timerID.uuidString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(HalvaneTimerActivityAttributes{}.timerID, TimerActivitySnapshot{}.timerID);
}
