#include "HalvaneActivities/HalvaneTimerActivityAttributes.hpp"

#include "HalvaneActivities/JSONText.hpp"
#include "HalvaneActivities/KeyedDecoding.hpp"

namespace halvane::activities {

std::string HalvaneTimerActivityAttributes::encode() const {
    std::string out = "{";
    jsontext::appendQuoted(out, "timerID");
    out.push_back(':');
    jsontext::appendQuoted(out, timerID.uuidString());
    out.push_back('}');
    return out;
}

HalvaneTimerActivityAttributes HalvaneTimerActivityAttributes::decode(std::string_view json) {
    return fromJson(keyed::parse(json));
}

HalvaneTimerActivityAttributes HalvaneTimerActivityAttributes::fromJson(const nlohmann::json& json) {
    keyed::requireObject(json);
    return HalvaneTimerActivityAttributes{keyed::decodeUUID(json, "timerID")};
}

}  // namespace halvane::activities
