#pragma once
// Checked readers of the Nemotron models' float outputs. Model outputs are untrusted: an array is
// read through its own strides and data type, 32-bit floats as they are and 16-bit floats widened
// exactly; any other data type is refused with ASRError.processingFailed naming the feature, never
// reinterpreted. "Flat" order is the row-major order of the shape, whatever the strides.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace sonaric::NemotronOutputs {

// Every element in flat order.
std::vector<float> floatValues(const coreml::MLMultiArray& array, std::string_view feature);

// The flat index of the largest element: among equal maxima the lowest index, and NaN never wins
// (a NaN element is passed over as if absent). No index when the array holds no element that is a
// number (empty, or NaN throughout).
std::optional<std::int64_t> argMax(const coreml::MLMultiArray& array, std::string_view feature);

// The frames of an encoder output of shape (B, D, T), batch 0, as T rows of D floats (frame t at
// [t * D, (t + 1) * D)). Refuses any other rank, and an empty batch.
struct EncoderFrames {
    std::int64_t width = 0;  // D
    std::int64_t count = 0;  // T
    std::vector<float> values;
};
EncoderFrames encoderFrames(const coreml::MLMultiArray& encoded, std::string_view feature);

// Position 0 of the last axis of an output of shape (B, H, U), batch 0: H floats. Refuses any other
// rank, an empty batch and U = 0.
std::vector<float> firstColumn(const coreml::MLMultiArray& array, std::string_view feature);

}  // namespace sonaric::NemotronOutputs
