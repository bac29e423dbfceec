/*
 * Writes, into a model function, a fixed int8 pooling matrix that maps mel frames to frame
 * energies. It then averages the mel input over bins and multiplies by that matrix.
 */
#include "tests/Support/CoreML/BundleFragments.hpp"

#include <string>
#include <vector>

namespace coreml::testing {

BundleWriter::Var pooledFrameEnergies(BundleWriter::Function& f, const BundleWriter::Var& mel, std::int64_t melFrames,
                                      std::int64_t frames, std::int64_t offset) {
    using mil::DataType;
    const std::int64_t W = melFrames, T = frames;
    // Row-major W×T: row k, column t. With offset 3, column 2 has ones in rows 19 through 26, cut
    // off at W.
    std::vector<double> pooling(static_cast<std::size_t>(W * T), 0.0);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t k = 8 * t + offset; k < 8 * t + offset + 8 && k < W; ++k)
            pooling[static_cast<std::size_t>(k * T + t)] = 1.0;
    // The int8 ones become 0.125 each once dequantised, so eight full frames sum to their mean.
    auto pool = f.op("constexpr_affine_dequantize",
                     {{"axis", BundleWriter::scalar(DataType::int32, 0)},
                      {"quantized_data", f.constant("pool_q", BundleWriter::tensor(DataType::int8, {W, T}, pooling))},
                      {"scale", BundleWriter::scalar(DataType::fp32, 0.125)},
                      {"zero_point", BundleWriter::scalar(DataType::int8, 0)}},
                     "pool", DataType::fp32, {W, T});
    // Averaging over axis 1, the bins, turns (1, bins, W) into (1, W), which the matmul takes to
    // (1, T) before the reshape to (1, 1, T).
    auto bandMean = f.op("reduce_mean",
                         {{"x", mel}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(false)}},
                         "band_mean");
    auto energy = f.op("matmul", {{"x", bandMean}, {"y", pool}}, "energy_flat");
    return f.op("reshape", {{"x", energy}, {"shape", BundleWriter::int32s({1, 1, static_cast<std::int32_t>(T)})}},
                "row0");
}

}  // namespace coreml::testing
