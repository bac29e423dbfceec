/*
 * Turns one set of metrics into three outputs and reads them back. summary() builds readable text.
 * toJson() builds an ordered object in which the single-precision fields become doubles. encoded()
 * writes through the platform's JSON writer, which keeps each Float's own text. Both fromJson
 * overloads go through one decode template. It rejects a non-object, requires the six numeric keys
 * through number(), and range-checks each Float field through singlePrecision().
 */
#include "Sonaric/Core/ASRPerformanceMetrics.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

using platform::NumberText::stringFormat;

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n";
    text += "- Preprocessor: " + stringFormat("%.3f", preprocessorTime) + "s\n";
    text += "- Encoder: " + stringFormat("%.3f", encoderTime) + "s\n";
    text += "- Decoder: " + stringFormat("%.3f", decoderTime) + "s\n";
    text += "- Total: " + stringFormat("%.3f", totalProcessingTime) + "s\n";
    text += "- RTFx: " + stringFormat("%.1f", rtfx) + "x real-time\n";
    text += "- Peak Memory: " + stringFormat("%.1f", peakMemoryMB) + " MB\n";
    // The last line gets no "\n". "%%" prints a literal percent sign, so 12.5 becomes "12.5%".
    text += "- GPU Utilization: " + (gpuUtilization ? stringFormat("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return text;
}

nlohmann::ordered_json ASRPerformanceMetrics::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["preprocessorTime"] = preprocessorTime;
    json["encoderTime"] = encoderTime;
    json["decoderTime"] = decoderTime;
    json["totalProcessingTime"] = totalProcessingTime;
    // The float is widened to the nearest double, so the JSON value need not equal the float's
    // shortest text the way encoded() writes it.
    json["rtfx"] = static_cast<double>(rtfx);
    json["peakMemoryMB"] = static_cast<double>(peakMemoryMB);
    // An unmeasured value leaves the key out entirely rather than writing null, which fromJson
    // reads back as absent.
    if (gpuUtilization) json["gpuUtilization"] = static_cast<double>(*gpuUtilization);
    return json;
}

std::string ASRPerformanceMetrics::encoded() const {
    platform::JSON::Writer writer;
    writer.beginObject();
    writer.key("preprocessorTime").value(preprocessorTime);
    writer.key("encoderTime").value(encoderTime);
    writer.key("decoderTime").value(decoderTime);
    writer.key("totalProcessingTime").value(totalProcessingTime);
    writer.key("rtfx").value(rtfx);
    writer.key("peakMemoryMB").value(peakMemoryMB);
    if (gpuUtilization) writer.key("gpuUtilization").value(*gpuUtilization);
    writer.endObject();
    // The writer is moved from so its finished text is taken out rather than copied.
    return std::move(writer).take();
}

namespace {

// A missing key and an explicit null are both treated as not found. A string or bool is
// read-corrupt. An integer is accepted and converted to double.
template <class Json>
double number(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) throwValueNotFound(key);
    if (!it->is_number()) throwReadCorrupt(key);
    return it->template get<double>();
}

// A JSON number read into a Float field must fit it, as the platform's decoder demands.
float singlePrecision(double value, const char* key) {
    // Only finite values above the float range fail: 1e39 is rejected, while 3e38 passes. Anything
    // in range is narrowed by the cast, with rounding.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        throwReadCorrupt(key);
    return static_cast<float>(value);
}

template <class Json>
ASRPerformanceMetrics decode(const Json& json) {
    // A top-level value that is not an object is reported against the empty key, since no field is
    // involved.
    if (!json.is_object()) throwReadCorrupt("");
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = number(json, "preprocessorTime");
    metrics.encoderTime = number(json, "encoderTime");
    metrics.decoderTime = number(json, "decoderTime");
    metrics.totalProcessingTime = number(json, "totalProcessingTime");
    metrics.rtfx = singlePrecision(number(json, "rtfx"), "rtfx");
    metrics.peakMemoryMB = singlePrecision(number(json, "peakMemoryMB"), "peakMemoryMB");
    const auto gpu = json.find("gpuUtilization");
    // Absent and null both leave gpuUtilization empty. Only a present non-null value is checked
    // for type and range.
    if (gpu != json.end() && !gpu->is_null()) {
        if (!gpu->is_number()) throwReadCorrupt("gpuUtilization");
        metrics.gpuUtilization = singlePrecision(gpu->template get<double>(), "gpuUtilization");
    }
    return metrics;
}

}  // namespace

// Both overloads share decode(). Keys are looked up by name, so key order in the input does not
// matter.
ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const nlohmann::ordered_json& json) {
    return decode(json);
}
ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const nlohmann::json& json) {
    return decode(json);
}

}  // namespace sonaric
