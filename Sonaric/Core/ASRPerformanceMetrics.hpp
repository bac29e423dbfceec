#pragma once
// The timing and memory figures a recognition result may carry, with a readable summary and a fixed
// JSON form (the field names as keys; "gpuUtilization" only when measured).

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonaric {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;     // seconds in the preprocessor model
    double encoderTime = 0;          // seconds in the encoder
    double decoderTime = 0;          // seconds in decoding
    double totalProcessingTime = 0;  // seconds for the whole recognition
    float rtfx = 0;                  // processing speed as a multiple of real time
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent; absent when not measured

    friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;

    // Eight lines joined by "\n" (no final line feed):
    //   Performance Metrics:
    //   - Preprocessor: 0.123s        ("%.3f" for the four times)
    //   - RTFx: 52.4x real-time       ("%.1f")
    //   - Peak Memory: 310.0 MB
    //   - GPU Utilization: 12.5%      (or "N/A")
    std::string summary() const;

    // Keys in field order; the single-precision fields keep their value as a double.
    nlohmann::ordered_json toJson() const;
    // The JSON text the platform's encoder writes: compact, keys in field order, the Float fields
    // with Float's shortest text ("52.36", not the double nearest to it). A NaN or infinite field
    // cannot be encoded (PlatformError, Cocoa domain, coderInvalidValue).
    std::string encoded() const;
    // The six first keys are required numbers; "gpuUtilization" may be absent or null. A missing key
    // or null throws PlatformError (Cocoa domain, coderValueNotFound); a value that is not a number
    // or does not fit its field throws PlatformError (Cocoa domain, coderReadCorrupt).
    static ASRPerformanceMetrics fromJson(const nlohmann::ordered_json& json);
    static ASRPerformanceMetrics fromJson(const nlohmann::json& json);
};

}  // namespace sonaric
