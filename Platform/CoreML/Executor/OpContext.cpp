#include "Platform/CoreML/Executor/OpContext.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::exec {

void OpContext::fail(const std::string& message) const {
    const auto& op = *node_.operation;
    std::string where = graph_.programFile();
    if (op.location.line) where += ":" + std::to_string(op.location.line);
    std::string text = where + ": op '" + op.type + "'";
    if (!node_.outputs.empty()) text += " (output '" + graph_.values()[node_.outputs[0]].name + "')";
    throwModelError(MLModelErrorCode::generic, text + ": " + message);
}

bool OpContext::isConstant(int param, std::size_t index) const noexcept {
    return info(param, index).kind == ValueInfo::Kind::constant;
}

std::string_view OpContext::paramName(int param) const noexcept {
    return node_.kernel->params[static_cast<std::size_t>(param)].name;
}

std::vector<std::int64_t> OpContext::ints(int param, std::size_t index) const {
    if (!has(param)) return {};
    const ValueInfo& value = info(param, index);
    if (value.kind == ValueInfo::Kind::constant && value.constant.data == nullptr)
        fail("parameter '" + std::string(paramName(param)) + "' must be numeric");
    if (!dataReady(param, index)) throw ValueNotAvailable{};
    const Tensor& t = input(param, index);
    std::vector<std::int64_t> result(static_cast<std::size_t>(t.count()));
    if (!mil::isInteger(t.dataType) && t.dataType != mil::DataType::boolean && !mil::isFloat(t.dataType))
        fail("parameter '" + std::string(paramName(param)) + "' must be numeric");
    runtime::convertElements(t.dataType, t.data, mil::DataType::int64, result.data(), result.size());
    return result;
}

std::int64_t OpContext::intScalar(int param, std::int64_t fallback) const {
    if (!has(param)) return fallback;
    auto values = ints(param);
    if (values.size() != 1) fail("parameter '" + std::string(paramName(param)) + "' must be a single integer");
    return values[0];
}

double OpContext::floatScalar(int param, double fallback) const {
    if (!has(param)) return fallback;
    if (!dataReady(param)) throw ValueNotAvailable{};
    const Tensor& t = input(param);
    if (t.count() != 1 || t.data == nullptr)
        fail("parameter '" + std::string(paramName(param)) + "' must be a single number");
    double value = 0;
    runtime::convertElements(t.dataType, t.data, mil::DataType::fp64, &value, 1);
    return value;
}

bool OpContext::boolScalar(int param, bool fallback) const {
    if (!has(param)) return fallback;
    auto values = ints(param);
    if (values.size() != 1) fail("parameter '" + std::string(paramName(param)) + "' must be a single bool");
    return values[0] != 0;
}

std::vector<bool> OpContext::bools(int param) const {
    auto values = ints(param);
    return std::vector<bool>(values.begin(), values.end());
}

std::string OpContext::string(int param, const std::string& fallback) const {
    if (!has(param)) return fallback;
    const ValueInfo& value = info(param);
    if (value.kind != ValueInfo::Kind::constant || !value.literal || !value.literal->isStringScalar())
        fail("parameter '" + std::string(paramName(param)) + "' must be a constant string");
    return value.literal->stringValue();
}

const float* OpContext::floatData(int param, std::size_t index) {
    const Tensor& t = input(param, index);
    if (t.dataType == mil::DataType::fp32) return t.as<const float>();
    auto* converted = scratchArray<float>(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, mil::DataType::fp32, converted, static_cast<std::size_t>(t.count()));
    return converted;
}

int OpContext::axis(std::int64_t value, int rank, int param) const {
    const std::int64_t normalised = value < 0 ? value + rank : value;
    if (normalised < 0 || normalised >= rank)
        fail("parameter '" + std::string(paramName(param)) + "' = " + std::to_string(value) +
             " is out of range for rank " + std::to_string(rank));
    return static_cast<int>(normalised);
}

}  // namespace coreml::exec
