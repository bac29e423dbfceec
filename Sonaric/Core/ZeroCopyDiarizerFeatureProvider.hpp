#pragma once
// The diarizers' zero-copy model input: a ZeroCopyFeatureProvider with the two helpers that feed
// the segmentation and embedding models (chaining with extra inputs, and one provider per waveform
// and mask pair).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Core/ZeroCopyFeatureProvider.hpp"

namespace sonaric {

class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(Features features) : ZeroCopyFeatureProvider(std::move(features)) {}
    ZeroCopyDiarizerFeatureProvider() = delete;

    // A provider with `additionalFeatures` plus `source`'s output `outputName` under `inputName` (the
    // chained value wins over an additional feature of that name); null when the source lacks it.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                                  std::string_view outputName, std::string inputName,
                                                                  Features additionalFeatures = {});

    // One provider per (waveform, mask) pair, in order, with the features "waveform" and "mask"
    // wrapping the very arrays given; the longer list's extra arrays are ignored.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);
};

}  // namespace sonaric
