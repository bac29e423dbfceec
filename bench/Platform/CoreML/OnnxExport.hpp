#pragma once
// Writes the program of a compiled bundle as an ONNX model, so that onnxruntime can time the very
// network our executor runs, with the same weights, bit for bit.
//
// Only what the synthetic encoder's bundle holds is translated (convolutions, linear layers, layer
// norms, attention and the reshaping around them); anything else is refused by name. Each operation
// becomes the nodes a PyTorch export of the same module gives: a linear layer is a MatMul against its
// transposed weight plus an Add, SiLU a Sigmoid and a Mul, attention two MatMuls around a Softmax,
// so that onnxruntime's graph optimiser meets the patterns it meets on exported models. Shapes are
// static, the opset is 17 (LayerNormalization), and every initializer of 1 KB or more lies in one
// external-data file beside the model (an encoder's fp32 weights are over protobuf's 2 GB limit),
// each one at an aligned offset. fp16 constants are widened to fp32.
//
// Both files are written under temporary names and renamed into place, the data file first (an old
// model is removed before it); a destination that exists and is not a regular file is refused.

#include <filesystem>
#include <string>

namespace coreml::bench {

struct OnnxExportOptions {
    // The graph's input and output names (the bundle's own are replaced).
    std::string inputName = "mel";
    std::string outputName = "encoded";
};

// Writes `model` (e.g. "encoder.onnx") and `model` + ".data" from the bundle's main function.
// Throws std::runtime_error naming the operation it cannot translate.
void writeOnnxFromBundle(const std::filesystem::path& bundle, const std::filesystem::path& model,
                         const OnnxExportOptions& options = {});

}  // namespace coreml::bench
