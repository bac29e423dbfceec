/*
 * Writes and reads the attributes' JSON form through the platform JSON writer and keyed decoder.
 * decode parses the text and hands the tree to fromJson, so a caller that already holds parsed
 * JSON can call fromJson directly and skip the parse.
 */
#include "HalvaneActivities/HalvaneTimerActivityAttributes.hpp"

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"

namespace halvane::activities {

namespace keyed = platform::KeyedDecoding;

std::string HalvaneTimerActivityAttributes::encode() const {
    platform::JSON::Writer writer;
    writer.beginObject().key("timerID").value(timerID.uuidString()).endObject();
    return std::move(writer).take();
}

HalvaneTimerActivityAttributes HalvaneTimerActivityAttributes::decode(std::string_view json) {
    return fromJson(keyed::parse(json));
}

HalvaneTimerActivityAttributes HalvaneTimerActivityAttributes::fromJson(const nlohmann::json& json) {
    // A top level that is not an object fails here, before any key is read. Extra keys are never
    // looked at.
    keyed::requireObject(json);
    return HalvaneTimerActivityAttributes{keyed::decodeUUID(json, "timerID")};
}

}  // namespace halvane::activities
