// libFuzzer entry point for the bundle formats. The first byte chooses the reader:
//   0: model.mil text -> parse; print and parse again; build and check the first function's graph and,
//      when its inputs are small and static, run one prediction on zeros
//   1: a weight file -> every record the file's own walk reaches, and a few fixed offsets
//   2: a package's protobuf model
//   3: metadata.json
// Every input must either be accepted or refused with a model error: anything else (a crash, a
// sanitizer report, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/CoreML/Bundle/BundleMetadata.hpp"
#include "Platform/CoreML/Bundle/ModelProto.hpp"
#include "Platform/CoreML/Bundle/PackageCompiler.hpp"
#include "Platform/CoreML/Executor/Executor.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/CoreML/Mil/MilPrinter.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace {

using namespace coreml;

void fuzzProgram(std::string_view text) {
    auto program = std::make_shared<mil::Program>(mil::parseProgram(text));
    for (auto syntax : {mil::LiteralSyntax::bare, mil::LiteralSyntax::typed}) {
        const std::string printed = mil::printProgram(*program, syntax);
        mil::parseProgram(printed);  // what the printer writes, the parser must read
    }
    if (program->functions.empty()) return;
    auto graph = exec::Graph::build(program, program->functions.front(), "/nonexistent-bundle", "model.mil");
    exec::Executor executor(graph);
    executor.validate();
    std::vector<std::shared_ptr<MLMultiArray>> inputs;
    std::int64_t total = 0;
    for (exec::ValueId id : graph->inputs()) {
        const auto& tensor = graph->values()[static_cast<std::size_t>(id)].declared.tensor;
        if (!tensor.hasStaticShape()) return;
        total += tensor.elementCount();
        if (total > 4096) return;
        inputs.push_back(std::make_shared<MLMultiArray>(tensor.shape, mil::multiArrayDataType(tensor.dataType)));
    }
    std::vector<MLFeatureDescription> stateDescriptions;
    for (exec::ValueId id : graph->states()) {
        const auto& value = graph->values()[static_cast<std::size_t>(id)];
        const auto* tensor = value.declared.tensorType();
        total += tensor->elementCount();
        if (total > 4096) return;
        MLFeatureDescription d;
        d.name = value.name;
        d.type = MLFeatureType::state;
        d.stateConstraint = MLStateConstraint{tensor->shape, mil::multiArrayDataType(tensor->dataType)};
        stateDescriptions.push_back(d);
    }
    MLState state(stateDescriptions);
    std::vector<std::shared_ptr<MLMultiArray>> backings(graph->outputs().size());
    executor.run(inputs, &state, backings);
}

void fuzzWeights(const std::uint8_t* data, std::size_t size) {
    auto file = bundle::WeightFile::fromBytes(std::vector<std::uint8_t>(data, data + size), "weight.bin");
    std::uint64_t offset = 64;
    for (std::uint32_t i = 0; i < file->recordCount() && i < 64; ++i) {
        const auto blob = file->blob(offset);
        volatile std::uint8_t sink = 0;
        for (std::uint64_t k = 0; k < blob.sizeInBytes; k += 97) sink = sink ^ blob.data[k];
        if (blob.sizeInBytes) sink = sink ^ blob.data[blob.sizeInBytes - 1];
        offset = (blob.dataOffset + blob.sizeInBytes + 63) / 64 * 64;
    }
    for (std::uint64_t probe : {std::uint64_t{0}, std::uint64_t{64}, std::uint64_t{size}, ~std::uint64_t{0}}) {
        try {
            file->blob(probe, mil::DataType::fp16, 1);
        } catch (const platform::PlatformError&) {
        }
    }
}

}  // namespace

// Predictions run under limits the fuzzer's own memory and time limits leave room for: a finding is
// a limit not enforced, not a limit set high.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("SONARIC_COREML_MEMORY_LIMIT", "512M", 0);
    ::setenv("SONARIC_COREML_MAX_LOOP_ITERATIONS", "100000", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0] % 4;
    ++data;
    --size;
    try {
        switch (selector) {
            case 0:
                fuzzProgram(std::string_view(reinterpret_cast<const char*>(data), size));
                break;
            case 1:
                fuzzWeights(data, size);
                break;
            case 2: {
                auto model = bundle::decodeModel(std::span<const std::uint8_t>(data, size));
                mil::printProgram(model.program, mil::LiteralSyntax::bare);
                bundle::encodeModel(bundle::completedSpec(model.spec, model.program), model.program);
                break;
            }
            case 3:
                bundle::parseMetadata(std::string_view(reinterpret_cast<const char*>(data), size), "metadata.json");
                break;
        }
    } catch (const platform::PlatformError&) {
        // Refused cleanly.
    }
    return 0;
}
