/*
 * Encodes and decodes the content state in its fixed key order, maps Kind and State to and from
 * their raw strings, and hashes a snapshot. Encoding writes through the platform JSON writer,
 * using local helpers that refuse non-UTF-8 text and non-finite numbers with an EncodingError that
 * names the key. Decoding parses, requires an object, and then reads the fields one by one, so the
 * first bad field throws a DecodingError and no snapshot is returned. The hash mixes the fields in
 * the same order.
 */
#include "HalvaneActivities/TimerActivitySnapshot.hpp"

#include <cmath>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/EncodingError.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace halvane::activities {

namespace keyed = platform::KeyedDecoding;

namespace {

using Snapshot = TimerActivitySnapshot;
using platform::DecodingError;
using platform::EncodingError;

// An unknown raw value is echoed in the error, cut short so that a hostile one cannot flood a log.
std::string quotedForMessage(const std::string& value) {
    // A value of at most 40 bytes is quoted whole. A longer one is cut at 40 bytes and gets an
    // ellipsis.
    constexpr std::size_t limit = 40;
    if (value.size() <= limit) return "\"" + value + "\"";
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequences
    return "\"" + value.substr(0, cut) + "\u2026\"";
}

template <class E>
E decodeRawValue(const nlohmann::json& object, const char* key, const char* typeName) {
    // A missing key or non-string value fails inside decodeString first. Only a string that
    // matches no case reaches the data error below.
    const std::string raw = keyed::decodeString(object, key);
    const std::optional<E> value = fromRawValue<E>(raw);
    if (!value) {
        throw DecodingError(DecodingError::Case::dataCorrupted, key,
                            std::string("Cannot initialize ") + typeName + " from invalid String value " +
                                quotedForMessage(raw) + " for key \"" + key + "\".");
    }
    return *value;
}

// The shared writer would repair broken text; a snapshot refuses it instead, naming the key.
void writeString(platform::JSON::Writer& writer, const char* key, std::string_view value) {
    // Checked before the key is written, so a throw never leaves a key without a value in the
    // writer.
    if (!platform::Unicode::isValidUTF8(value)) {
        throw EncodingError(EncodingError::Case::invalidValue, key,
                            std::string("Unable to encode the value for key \"") + key + "\": it is not valid UTF-8.");
    }
    writer.key(key).value(value);
}

void writeNumber(platform::JSON::Writer& writer, const char* key, double value) {
    // NaN and the infinities have no JSON number form. The message quotes the value's description
    // and the key.
    if (!std::isfinite(value)) {
        throw EncodingError(EncodingError::Case::invalidValue, key,
                            "Unable to encode Double." + platform::NumberText::description(value) +
                                " directly in JSON (key \"" + key + "\").");
    }
    writer.key(key).value(value);
}

void combine(std::size_t& seed, std::size_t value) {
    // Mixes the value into the seed with shifts of the seed itself, so the same fields in a
    // different order give a different result.
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string_view rawValue(Snapshot::Kind kind) {
    switch (kind) {
        case Snapshot::Kind::focus:
            return "focus";
        case Snapshot::Kind::shortBreak:
            return "shortBreak";
        case Snapshot::Kind::longBreak:
            return "longBreak";
        case Snapshot::Kind::custom:
            return "custom";
    }
    // Reached only for a value outside the enumerators. The same holds for "running" below.
    return "focus";
}

std::string_view rawValue(Snapshot::State state) {
    switch (state) {
        case Snapshot::State::running:
            return "running";
        case Snapshot::State::paused:
            return "paused";
        case Snapshot::State::finished:
            return "finished";
    }
    return "running";
}

template <>
std::optional<Snapshot::Kind> fromRawValue<Snapshot::Kind>(std::string_view raw) {
    // A linear scan over every case with an exact comparison. "Focus" or " focus" match nothing.
    for (Snapshot::Kind kind : Snapshot::allKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

template <>
std::optional<Snapshot::State> fromRawValue<Snapshot::State>(std::string_view raw) {
    for (Snapshot::State state : Snapshot::allStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

std::string Snapshot::encode() const {
    platform::JSON::Writer writer;
    // Keys are written in the order shared with the client. Reordering them changes the bytes a
    // byte-for-byte comparison sees.
    writer.beginObject();
    writeString(writer, "timerID", timerID.uuidString());
    writeString(writer, "kind", rawValue(kind));
    writeString(writer, "state", rawValue(state));
    writeString(writer, "title", title);
    writeString(writer, "status", status);
    // With no deadline the key is left out entirely rather than written as null.
    if (deadline) writeNumber(writer, "deadline", deadline->timeIntervalSinceReferenceDate());
    writeNumber(writer, "remaining", remaining);
    writeNumber(writer, "duration", duration);
    writer.endObject();
    return std::move(writer).take();
}

Snapshot Snapshot::decode(std::string_view json) {
    return fromJson(keyed::parse(json));
}

Snapshot Snapshot::fromJson(const nlohmann::json& json) {
    // Keys are read in the encoded order, which fixes which error is reported when several fields
    // are bad.
    keyed::requireObject(json);
    // Filled in a local and returned only when every field decoded: a failure leaves nothing half-made.
    Snapshot s;
    s.timerID = keyed::decodeUUID(json, "timerID");
    s.kind = decodeRawValue<Kind>(json, "kind", "Kind");
    s.state = decodeRawValue<State>(json, "state", "State");
    s.title = keyed::decodeString(json, "title");
    s.status = keyed::decodeString(json, "status");
    // An absent key and an explicit null both leave the deadline empty.
    if (const auto seconds = keyed::decodeDoubleIfPresent(json, "deadline")) {
        s.deadline = platform::Date::fromTimeIntervalSinceReferenceDate(*seconds);
    }
    s.remaining = keyed::decodeDouble(json, "remaining");
    s.duration = keyed::decodeDouble(json, "duration");
    return s;
}

}  // namespace halvane::activities

std::size_t std::hash<halvane::activities::TimerActivitySnapshot>::operator()(
    const halvane::activities::TimerActivitySnapshot& s) const noexcept {
    using halvane::activities::combine;
    std::size_t seed = 0;
    const std::hash<double> hashDouble;
    // Field order matches encode. The kind and state are mixed in as their enumerator positions.
    combine(seed, std::hash<platform::UUID>{}(s.timerID));
    combine(seed, static_cast<std::size_t>(s.kind));
    combine(seed, static_cast<std::size_t>(s.state));
    combine(seed, std::hash<std::string>{}(s.title));
    combine(seed, std::hash<std::string>{}(s.status));
    // The presence marker comes before the date, so a missing deadline differs from a present one
    // rather than being skipped silently.
    combine(seed, s.deadline.has_value() ? 1 : 0);
    if (s.deadline) combine(seed, hashDouble(s.deadline->timeIntervalSinceReferenceDate()));
    combine(seed, hashDouble(s.remaining));
    combine(seed, hashDouble(s.duration));
    return seed;
}
