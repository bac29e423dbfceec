/*
 * Holds the table that maps an operation type name to its OpKernel. One process-wide registry is
 * built on the first call to instance() by running each operation family's register function in
 * turn, and is only read after that, through find and types. Because add replaces any kernel
 * already stored under the same type, a later register call wins over an earlier one for a
 * duplicate name.
 */
#include "Platform/CoreML/Executor/OpKernel.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec {

// Searches linearly in declaration order and returns the position of the first parameter with that
// name, or -1 when none has it.
int OpKernel::paramIndex(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return -1;
}

// The lambda runs once, on the first call; C++ makes concurrent first callers wait for it, and
// every call returns the same finished registry.
const OpRegistry& OpRegistry::instance() {
    // Registered explicitly: kernels in a static library would be dropped by the linker if they relied
    // on self-registering static objects.
    static const OpRegistry registry = [] {
        OpRegistry r;
        ops::registerPlumbingOps(r);
        ops::registerElementwiseOps(r);
        ops::registerUnaryOps(r);
        ops::registerActivationOps(r);
        ops::registerLinearOps(r);
        ops::registerShapeOps(r);
        ops::registerIndexingOps(r);
        ops::registerReductionOps(r);
        ops::registerNormalizationOps(r);
        ops::registerStateOps(r);
        ops::registerConvolutionOps(r);
        ops::registerRecurrentOps(r);
        ops::registerAttentionOps(r);
        ops::registerPoolingOps(r);
        ops::registerSortingOps(r);
        ops::registerCreationOps(r);
        ops::registerLayoutOps(r);
        ops::registerScatterOps(r);
        ops::registerResampleOps(r);
        ops::registerEinsumOps(r);
        ops::registerQuantizationOps(r);
        ops::registerConstexprOps(r);
        ops::registerControlFlowOps(r);
        ops::registerRandomOps(r);
        return r;
    }();
    return registry;
}

const OpKernel* OpRegistry::find(std::string_view type) const noexcept {
    auto it = kernels_.find(type);
    // The returned pointer refers into the registry's own storage; an unregistered type gives
    // nullptr.
    return it == kernels_.end() ? nullptr : &it->second;
}

void OpRegistry::add(OpKernel kernel) {
    // The type is copied out before the kernel is moved, so the key does not refer into the object
    // being moved from.
    const auto type = kernel.type;
    kernels_.insert_or_assign(type, std::move(kernel));
}

std::vector<std::string_view> OpRegistry::types() const {
    std::vector<std::string_view> result;
    // The views refer to the registry's own keys.
    for (const auto& entry : kernels_) result.push_back(entry.first);
    return result;
}

}  // namespace coreml::exec
