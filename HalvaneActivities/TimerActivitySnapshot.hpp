#pragma once
// The content state of the timer Live Activity: what the client pushes whenever its timer changes.
//
// The encoded form is shared with the client field for field: a JSON object with the keys
// "timerID", "kind", "state", "title", "status", "deadline" (only when there is one), "remaining"
// and "duration", in that order. The timer ID is the UUID's upper-case text, kind and state are
// their raw-value strings, the deadline is a number of seconds since 2001-01-01T00:00:00Z, and the
// two durations are numbers of seconds; numbers are written as the platform's encoder writes them.
// A snapshot that does not decode is rejected whole.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace halvane::activities {

struct TimerActivitySnapshot {
    enum class Kind { focus, shortBreak, longBreak, custom };
    enum class State { running, paused, finished };

    static constexpr std::array<Kind, 4> allKinds{Kind::focus, Kind::shortBreak, Kind::longBreak, Kind::custom};
    static constexpr std::array<State, 3> allStates{State::running, State::paused, State::finished};

    // The nil UUID until set.
    platform::UUID timerID{platform::UUID::Bytes{}};
    Kind kind = Kind::focus;
    State state = State::running;
    std::string title;
    std::string status;
    // The instant a running timer reaches zero.
    std::optional<platform::Date> deadline;
    // Seconds left: shown while paused, and the progress when there is no live deadline.
    double remaining = 0;
    // Seconds of the whole run, which started at deadline - duration.
    double duration = 0;

    // Short and long breaks; they get the break icon and green.
    bool isBreak() const { return kind == Kind::shortBreak || kind == Kind::longBreak; }

    // The encoded form as JSON text. Throws EncodingError for a remaining time or duration that is
    // not a finite number (JSON has none), a non-finite deadline, or text that is not UTF-8.
    std::string encode() const;
    // Throws DecodingError: the first missing key, wrong type, unknown raw value, bad UUID or
    // number out of range ends the decode. Keys other than the eight are ignored.
    static TimerActivitySnapshot decode(std::string_view json);
    static TimerActivitySnapshot fromJson(const nlohmann::json& json);

    // All eight fields equal; the numbers compare as floats (so a NaN never equals itself).
    friend bool operator==(const TimerActivitySnapshot&, const TimerActivitySnapshot&) = default;
};

std::string_view rawValue(TimerActivitySnapshot::Kind kind);
std::string_view rawValue(TimerActivitySnapshot::State state);

// The case whose raw value is exactly `raw` (case-sensitive, no trimming).
template <class E>
std::optional<E> fromRawValue(std::string_view raw);
template <>
std::optional<TimerActivitySnapshot::Kind> fromRawValue<TimerActivitySnapshot::Kind>(std::string_view raw);
template <>
std::optional<TimerActivitySnapshot::State> fromRawValue<TimerActivitySnapshot::State>(std::string_view raw);

}  // namespace halvane::activities

// Combines the eight fields in order; the deadline as a presence marker, then the date if present.
template <>
struct std::hash<halvane::activities::TimerActivitySnapshot> {
    std::size_t operator()(const halvane::activities::TimerActivitySnapshot& snapshot) const noexcept;
};
