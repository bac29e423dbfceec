#pragma once
// The timer Live Activity's fixed attributes: which of the client's timers it shows.
// Encoded as a JSON object with the one key "timerID" (the UUID's upper-case text).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HalvaneActivities/TimerActivitySnapshot.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace halvane::activities {

struct HalvaneTimerActivityAttributes {
    using ContentState = TimerActivitySnapshot;

    // The nil UUID until set.
    platform::UUID timerID{platform::UUID::Bytes{}};

    std::string encode() const;
    // Throws DecodingError, as for the content state.
    static HalvaneTimerActivityAttributes decode(std::string_view json);
    static HalvaneTimerActivityAttributes fromJson(const nlohmann::json& json);

    friend bool operator==(const HalvaneTimerActivityAttributes&, const HalvaneTimerActivityAttributes&) = default;
};

}  // namespace halvane::activities
