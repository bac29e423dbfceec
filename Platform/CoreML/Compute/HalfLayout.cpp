#include "Platform/CoreML/Compute/HalfLayout.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreML/Compute/Intrinsics.hpp"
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

// ---- bf16 weights in oneDNN's pair-interleaved blocks
//
// The layout oneDNN's bf16 products ask for on AVX-512 (BA16a64b2a): blocks of 32 k × 64 columns, the
// blocks along k inside blocks of columns, each block 16 rows of its 64 columns' pairs of consecutive
// k values. Seen as 32-bit words (a pair each), a block is the transpose of 64 source rows' 16 pairs:
// found through the order table, every weight was a load of its offset, a load and a store, then a
// second pass rounded them all to bf16; a whole-block transpose of already rounded rows in registers
// is several times faster, and was half of the processor time of laying out a large fp16 encoder.

constexpr std::int64_t kPairBlockK = 32, kPairBlockColumns = 64;

bool pairBlocked(const dnnl::memory::desc& packed, std::int64_t k, std::int64_t columns) {
    return k > 0 && columns > 0 &&
           packed ==
               dnnl::memory::desc({k, columns}, dnnl::memory::data_type::bf16, dnnl::memory::format_tag::BA16a64b2a);
}

// One block at `out` (2048 values) with padding, from the weights of its place: any block that does
// not lie wholly inside the matrix.
void pairBlockAtEdge(const std::uint16_t* source, std::int64_t rowStride, std::int64_t k, std::int64_t columns,
                     std::int64_t j0, std::int64_t o0, std::uint16_t* out) {
    for (std::int64_t p = 0; p < kPairBlockK / 2; ++p)
        for (std::int64_t c = 0; c < kPairBlockColumns; ++c)
            for (std::int64_t e = 0; e < 2; ++e) {
                const std::int64_t j = j0 + 2 * p + e, o = o0 + c;
                out[(p * kPairBlockColumns + c) * 2 + e] = j < k && o < columns ? source[o * rowStride + j] : 0;
            }
    // Zero is zero in bf16 too.
    convertHalfToBfloat16(out, out, kPairBlockK * kPairBlockColumns);
}

#if defined(__x86_64__)

#define BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,f16c")))

// 32 fp16 values rounded to bf16, in their order: as convertHalfToBfloat16 rounds them.
BF16_TARGET inline __m512i roundedRow(const std::uint16_t* at) {
    const __m256bh lo = _mm512_cvtneps_pbh(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))));
    const __m256bh hi =
        _mm512_cvtneps_pbh(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 16))));
    __m256i l, h;
    std::memcpy(&l, &lo, sizeof l);
    std::memcpy(&h, &hi, sizeof h);
    return _mm512_inserti64x4(_mm512_castsi256_si512(l), h, 1);
}

// r[c] (16 words each) becomes its transpose: word c of r[p] is word p of the former r[c].
BF16_TARGET inline void transposeWords16(__m512i r[16]) {
    __m512i a[16], b[16];
    for (int i = 0; i < 8; ++i) {
        a[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // b[4i + m], lane L: word 4L + m of rows 4i .. 4i + 3.
    for (int i = 0; i < 4; ++i) {
        b[4 * i] = _mm512_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
    }
    for (int m = 0; m < 4; ++m) {
        const __m512i lo01 = _mm512_shuffle_i32x4(b[m], b[4 + m], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i hi01 = _mm512_shuffle_i32x4(b[m], b[4 + m], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512i lo23 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i hi23 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], _MM_SHUFFLE(3, 2, 3, 2));
        r[m] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(2, 0, 2, 0));
        r[4 + m] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(3, 1, 3, 1));
        r[8 + m] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(2, 0, 2, 0));
        r[12 + m] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

// A block wholly inside the matrix: its 64 columns' rows [j0, j0 + 32), rounded, in four groups of 16
// columns transposed as words.
BF16_TARGET void pairBlockInside(const std::uint16_t* source, std::int64_t rowStride, std::int64_t j0, std::int64_t o0,
                                 std::uint16_t* out) {
    for (std::int64_t g = 0; g < kPairBlockColumns / 16; ++g) {
        __m512i r[16];
        for (std::int64_t c = 0; c < 16; ++c) r[c] = roundedRow(source + (o0 + g * 16 + c) * rowStride + j0);
        transposeWords16(r);
        for (std::int64_t p = 0; p < 16; ++p) _mm512_storeu_si512(out + p * 2 * kPairBlockColumns + g * 32, r[p]);
    }
}

#endif

void layOutPairBlocks(const std::uint16_t* source, std::int64_t rowStride, std::int64_t k, std::int64_t columns,
                      std::uint16_t* out) {
    const std::int64_t kBlocks = (k + kPairBlockK - 1) / kPairBlockK;
    const std::int64_t columnBlocks = (columns + kPairBlockColumns - 1) / kPairBlockColumns;
    for (std::int64_t ob = 0; ob < columnBlocks; ++ob)
        for (std::int64_t jb = 0; jb < kBlocks; ++jb) {
            std::uint16_t* block = out + (ob * kBlocks + jb) * kPairBlockK * kPairBlockColumns;
            const std::int64_t j0 = jb * kPairBlockK, o0 = ob * kPairBlockColumns;
#if defined(__x86_64__)
            if (j0 + kPairBlockK <= k && o0 + kPairBlockColumns <= columns) {
                pairBlockInside(source, rowStride, j0, o0, block);
                continue;
            }
#endif
            pairBlockAtEdge(source, rowStride, k, columns, j0, o0, block);
        }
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
    if (pairBlocked(packed, k, columns)) {
        layOutPairBlocks(source, rowStride, k, columns, out);
        return true;
    }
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
