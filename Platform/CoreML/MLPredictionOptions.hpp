#pragma once
// Options of one prediction: output backings, caller arrays the model writes its outputs into.
//
// With a backing for output "y", the prediction writes y's values into that array (converting the
// element type when it differs) and returns that very array as the output. A backing may be one of
// the prediction's own input arrays: inputs are read completely before any output is written. A
// backing whose element count differs from the output's fails the prediction with an error.
//
// Options are shared objects (`std::shared_ptr`) that callers mutate between predictions; do not
// change them while a prediction that uses them runs.

#include <map>
#include <memory>
#include <string>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace coreml {

class MLPredictionOptions {
public:
    using OutputBackings = std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>>;

    const OutputBackings& outputBackings() const noexcept { return outputBackings_; }
    void setOutputBackings(OutputBackings backings) { outputBackings_ = std::move(backings); }

private:
    OutputBackings outputBackings_;
};

}  // namespace coreml
