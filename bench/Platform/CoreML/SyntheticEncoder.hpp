#pragma once
// A synthetic conformer-style acoustic encoder with the dimensions of a 0.6-billion-parameter model,
// written as a compiled ML Program bundle with random weights, for the throughput benchmark.
//
// Front end: 8x subsampling by three stride-2 3x3 convolutions (the first full, the next two depthwise
// then pointwise, 256 channels) and a linear projection of the flattened channels to the hidden size.
// Then `layers` conformer blocks: half-step feed-forward, relative-position multi-head
// self-attention (Transformer-XL style: content and position scores, the position scores shifted
// and handed to scaled_dot_product_attention as its additive mask), a convolution module (pointwise,
// GLU, depthwise with the batch norm folded in, SiLU, pointwise), a second half-step feed-forward and
// a layer norm. Weights are fp16 by default (see `weights`); activations are fp32, or fp16 with
// `halfActivations`.

#include <cstdint>
#include <filesystem>
#include <string>

namespace coreml::bench {

struct EncoderConfig {
    std::int64_t melBins = 128;
    std::int64_t frames = 1500;  // 15 s at a 10 ms hop
    std::int64_t hidden = 1024;
    std::int64_t heads = 8;
    std::int64_t feedForward = 4096;
    std::int64_t layers = 24;
    std::int64_t subsamplingChannels = 256;
    std::int64_t convKernel = 9;
    bool halfActivations = false;
    // How the weights of the products and convolutions are stored: fp16 (as converted models store
    // them), fp32, or int8 with one fp16 scale per output channel (constexpr_affine_dequantize, as
    // compressed models store them).
    enum class Weights { fp16, fp32, int8 };
    Weights weights = Weights::fp16;
    // With the recogniser's interface: input "mel" with "mel_length" [1] int32, outputs "encoder" and
    // "encoder_length" = ceil(mel_length / 8), as the transducer's encoder bundle has them. With
    // `halfActivations` too, "mel" and "encoder" stay fp32 and are cast at the ends, as converters do.
    bool recogniserInterface = false;
};

// "fp16", "fp32", "int8"
const char* weightsName(EncoderConfig::Weights weights);
// The bundle's folder name, e.g. "Encoder-L24-F1500-fp32-wfp32.mlmodelc": the benchmarks that share a
// folder of bundles find the one of their configuration by it.
std::string bundleName(const EncoderConfig& config);

// Frames after the 8x subsampling.
std::int64_t encodedFrames(const EncoderConfig& config);
// Weights of the encoder.
std::int64_t parameterCount(const EncoderConfig& config);
// Multiply-adds of one window (convolutions, products and attention; element-wise work and the
// projection of the constant position table, folded at load, not counted).
double multiplyAdds(const EncoderConfig& config);

// Writes the bundle (input "audio_signal" [1, melBins, frames], output "encoder" [1, hidden, T']).
void writeSyntheticEncoder(const EncoderConfig& config, const std::filesystem::path& bundle, std::uint32_t seed = 1);

}  // namespace coreml::bench
