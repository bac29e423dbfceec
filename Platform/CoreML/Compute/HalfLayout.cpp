#include "Platform/CoreML/Compute/HalfLayout.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::compute {

namespace {

// Numbers of elements up to this are exact in single precision.
constexpr std::int64_t kExactFloats = std::int64_t{1} << 24;

struct Order {
    dnnl::memory::desc packed;
    std::int64_t k = 0, columns = 0, rowStride = 0;
    // Per packed element: the offset of its weight from the slice's first (o·rowStride + j), or -1 for
    // padding.
    std::vector<std::int32_t> from;
};

// The order of `packed` for these weights, found on first use (null where it cannot be found exactly).
// Kept for the process: a model has a few shapes, each a slice's worth of offsets.
std::shared_ptr<const Order> orderFor(const dnnl::memory::desc& packed, std::int64_t k, std::int64_t columns,
                                      std::int64_t rowStride) {
    static std::mutex mutex;
    static auto& orders = *new std::vector<std::shared_ptr<const Order>>;
    std::lock_guard guard(mutex);
    for (const auto& order : orders)
        if (order->k == k && order->columns == columns && order->rowStride == rowStride && order->packed == packed)
            return order->from.empty() ? nullptr : order;
    auto order = std::make_shared<Order>();
    order->packed = packed;
    order->k = k;
    order->columns = columns;
    order->rowStride = rowStride;
    const std::size_t count = packed.get_size() / sizeof(float);
    const bool exact = k > 0 && columns > 0 && k * columns < kExactFloats &&
                       (columns - 1) * rowStride + k <= std::int64_t{INT32_MAX} &&
                       packed.data_type() == dnnl::memory::data_type::f32;
    if (exact) {
        // Element (j, o) of the {k, columns} matrix holds o·k + j + 1: zero is left for padding.
        std::vector<float> numbers(static_cast<std::size_t>(k * columns));
        for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<float>(i + 1);
        std::vector<float> laidOut(count, 0.0f);
        {
            OneDnnSerial serial;
            dnnl::stream& stream = oneDnnStream();
            const dnnl::memory::desc plain({k, columns}, dnnl::memory::data_type::f32, dnnl::memory::dims{1, k});
            dnnl::memory from(plain, oneDnnEngine(), numbers.data());
            dnnl::memory to(packed, oneDnnEngine(), laidOut.data());
            dnnl::reorder(from, to).execute(stream, from, to);
            stream.wait();
        }
        order->from.resize(count);
        std::vector<char> seen(numbers.size(), 0);
        bool whole = true;
        for (std::size_t p = 0; p < count && whole; ++p) {
            const float value = laidOut[p];
            if (value == 0.0f) {
                order->from[p] = -1;
                continue;
            }
            const auto number = static_cast<std::int64_t>(value);
            // Every weight exactly once, and nothing that is not one of the numbers written.
            whole = static_cast<float>(number) == value && number >= 1 && number <= k * columns &&
                    !seen[static_cast<std::size_t>(number - 1)];
            if (!whole) break;
            seen[static_cast<std::size_t>(number - 1)] = 1;
            const std::int64_t index = number - 1, o = index / k, j = index % k;
            order->from[p] = static_cast<std::int32_t>(o * rowStride + j);
        }
        for (char s : seen) whole = whole && s;
        if (!whole) order->from.clear();
    }
    orders.push_back(order);
    return order->from.empty() ? nullptr : order;
}

}  // namespace

bool layOutHalfWeights(const dnnl::memory::desc& packed, const std::uint16_t* source, std::int64_t rowStride,
                       std::int64_t k, std::int64_t columns, std::uint16_t* out) {
    const auto order = orderFor(packed, k, columns, rowStride);
    if (!order) return false;
    const std::int32_t* from = order->from.data();
    const std::size_t count = order->from.size();
    for (std::size_t p = 0; p < count; ++p) out[p] = from[p] < 0 ? std::uint16_t{0} : source[from[p]];
    return true;
}

bool layOutHalfWeightsAsBfloat16(const dnnl::memory::desc& packed, const std::uint16_t* source, std::int64_t rowStride,
                                 std::int64_t k, std::int64_t columns, std::uint16_t* out) {
    if (packed.data_type() != dnnl::memory::data_type::bf16 || !hasBfloat16()) return false;
    // The order of a layout is that of its blocking, whatever the element type: found on the same
    // blocking with single-precision elements, which number the weights exactly. Layouts with extra
    // data (compensations) are more than an order.
    dnnl_memory_desc_t single = packed.data;
    if (single.format_kind != dnnl_blocked || single.extra.flags != 0) return false;
    single.data_type = dnnl_f32;
    if (!layOutHalfWeights(dnnl::memory::desc(single), source, rowStride, k, columns, out)) return false;
    // Padding stays zero, which is zero in bf16 too.
    convertHalfToBfloat16(out, out, static_cast<std::int64_t>(packed.get_size() / 2));
    return true;
}

}  // namespace coreml::compute
