/*
 * Implements how kernels read their node's parameters and report failures. Each reader finds the
 * parameter's value ids in the node, takes the tensor from the frame, checks presence, readiness
 * and type, and converts the elements to int64, fp64 or fp32 with runtime::convertElements.
 * Readers that need computed data throw ValueNotAvailable while that data is not ready yet. fail()
 * turns any problem into a model error naming where it happened. The memory and loop limits come
 * from environment settings, with defaults when a setting is absent.
 */
#include "Platform/CoreML/Executor/OpContext.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "Platform/CoreML/Compute/Settings.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::exec {

void OpContext::fail(const std::string& message) const {
    const auto& op = *node_.operation;
    std::string where = graph_.programFile();
    // A line of 0 is left out of the location; a message reads like "file:42: op 'conv' (output
    // 'y'): ...".
    if (op.location.line) where += ":" + std::to_string(op.location.line);
    std::string text = where + ": op '" + op.type + "'";
    if (!node_.outputs.empty()) text += " (output '" + graph_.values()[node_.outputs[0]].name + "')";
    throwModelError(MLModelErrorCode::generic, text + ": " + message);
}

void OpContext::requireMemory(std::size_t used, std::size_t bytes, std::size_t limit) const {
    // Compared this way, used + bytes is never computed, so it cannot wrap. For example, limit
    // 100, bytes 60 and used 50 fails, because 50 > 100 - 60.
    if (bytes <= limit && used <= limit - bytes) return;
    fail("needs " + std::to_string(bytes) + " bytes for its output" +
         (used ? " on top of " + std::to_string(used) + " already in use" : std::string()) +
         ", more than the memory limit of " + std::to_string(limit) + " bytes (SONARIC_COREML_MEMORY_LIMIT)");
}

std::size_t memoryLimit() {
    // An explicit setting wins, clamped so that it fits in size_t where size_t is narrower than 64
    // bits.
    if (auto value = compute::sizeSetting("SONARIC_COREML_MEMORY_LIMIT"))
        return static_cast<std::size_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::size_t>::max()));
    // Asked once: every prediction checks against it, and the count of physical pages is a system
    // call (a decoder makes hundreds of small predictions per window).
    static const std::size_t halfOfMemory = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        // When sysconf cannot tell, the limit falls back to 8 GiB (8 << 30).
        if (pages <= 0 || pageSize <= 0) return std::size_t{8} << 30;
        // For example, 4,194,304 pages of 4096 bytes is 16 GiB of memory, which gives an 8 GiB
        // limit.
        return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) / 2;
    }();
    return halfOfMemory;
}

std::int64_t loopIterationLimit() {
    if (auto value = compute::sizeSetting("SONARIC_COREML_MAX_LOOP_ITERATIONS"))
        return static_cast<std::int64_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::int64_t>::max()));
    return 10'000'000;
}

bool OpContext::isConstant(int param, std::size_t index) const noexcept {
    return info(param, index).kind == ValueInfo::Kind::constant;
}

std::string_view OpContext::paramName(int param) const noexcept {
    return node_.kernel->params[static_cast<std::size_t>(param)].name;
}

const Tensor& OpContext::numericInput(int param, std::size_t index) const {
    const ValueInfo& value = info(param, index);
    // A constant with no tensor data, such as a string literal, fails here as non-numeric before
    // readiness is even checked.
    if (value.kind == ValueInfo::Kind::constant && value.constant.data == nullptr)
        fail("parameter '" + std::string(paramName(param)) + "' must be numeric");
    if (!dataReady(param, index)) throw ValueNotAvailable{};
    const Tensor& t = input(param, index);
    if (!mil::isInteger(t.dataType) && t.dataType != mil::DataType::boolean && !mil::isFloat(t.dataType))
        fail("parameter '" + std::string(paramName(param)) + "' must be numeric");
    return t;
}

std::vector<std::int64_t> OpContext::ints(int param, std::size_t index) const {
    if (!has(param)) return {};
    const Tensor& t = numericInput(param, index);
    // There is one int64 per element, whatever the tensor's shape.
    std::vector<std::int64_t> result(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, mil::DataType::int64, result.data(), result.size());
    return result;
}

std::size_t OpContext::intsInto(int param, std::span<std::int64_t> to, std::size_t index) const {
    if (!has(param)) return 0;
    const Tensor& t = numericInput(param, index);
    const auto count = static_cast<std::size_t>(t.count());
    // When the parameter holds more values than `to` can take, nothing is written, but the count
    // is still returned so the caller can tell.
    if (count <= to.size()) runtime::convertElements(t.dataType, t.data, mil::DataType::int64, to.data(), count);
    return count;
}

// Read without a vector: an axis or a flag is read at every run of a node (a decoder step's gather,
// stack and argmax each took an allocation for it at every prediction).
std::int64_t OpContext::singleInt(int param, const char* what) const {
    const Tensor& t = numericInput(param, 0);
    // An empty tensor fails here too, just as a tensor of two or more elements does.
    if (t.count() != 1) fail("parameter '" + std::string(paramName(param)) + "' must be a single " + what);
    std::int64_t value = 0;
    runtime::convertElements(t.dataType, t.data, mil::DataType::int64, &value, 1);
    return value;
}

std::int64_t OpContext::intScalar(int param, std::int64_t fallback) const {
    return has(param) ? singleInt(param, "integer") : fallback;
}

double OpContext::floatScalar(int param, double fallback) const {
    if (!has(param)) return fallback;
    if (!dataReady(param)) throw ValueNotAvailable{};
    const Tensor& t = input(param);
    // This reader does not go through numericInput, so it rejects missing data itself.
    if (t.count() != 1 || t.data == nullptr)
        fail("parameter '" + std::string(paramName(param)) + "' must be a single number");
    double value = 0;
    runtime::convertElements(t.dataType, t.data, mil::DataType::fp64, &value, 1);
    return value;
}

bool OpContext::boolScalar(int param, bool fallback) const {
    return has(param) ? singleInt(param, "bool") != 0 : fallback;
}

std::vector<bool> OpContext::bools(int param) const {
    auto values = ints(param);
    // Each nonzero integer becomes true.
    return std::vector<bool>(values.begin(), values.end());
}

std::string OpContext::string(int param, const std::string& fallback) const {
    if (!has(param)) return fallback;
    const ValueInfo& value = info(param);
    // Only a constant whose literal is a scalar string is accepted; a computed value or a tensor
    // of strings fails.
    if (value.kind != ValueInfo::Kind::constant || !value.literal || !value.literal->isStringScalar())
        fail("parameter '" + std::string(paramName(param)) + "' must be a constant string");
    return value.literal->stringValue();
}

const float* OpContext::floatData(int param, std::size_t index) {
    const Tensor& t = input(param, index);
    // fp32 data is returned in place; any other type is converted into newly taken scratch memory.
    if (t.dataType == mil::DataType::fp32) return t.as<const float>();
    auto* converted = scratchArray<float>(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, mil::DataType::fp32, converted, static_cast<std::size_t>(t.count()));
    return converted;
}

int OpContext::axis(std::int64_t value, int rank, int param) const {
    // For example, value -1 with rank 4 gives 3, while value 4, or value -5, with rank 4 fails.
    const std::int64_t normalised = value < 0 ? value + rank : value;
    if (normalised < 0 || normalised >= rank)
        fail("parameter '" + std::string(paramName(param)) + "' = " + std::to_string(value) +
             " is out of range for rank " + std::to_string(rank));
    return static_cast<int>(normalised);
}

}  // namespace coreml::exec
