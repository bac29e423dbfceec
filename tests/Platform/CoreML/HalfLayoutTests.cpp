// Half weights laid out for oneDNN by gathering their 16-bit values: the same bytes as widening them,
// laying them out in single precision and narrowing them again (or laying them out in bf16), padding
// included.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/HalfLayout.hpp"
#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::test {
namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// The layout oneDNN's products ask for weights of this shape (`type`: the operands' and weights').
dnnl::memory::desc preferredLayout(std::int64_t k, std::int64_t columns, dt type = dt::f32) {
    compute::OneDnnSerial serial;
    const dnnl::memory::desc src({256, k}, type, tag::ab);
    const dnnl::memory::desc wei({k, columns}, type, tag::any);
    const dnnl::memory::desc dst({256, columns}, dt::f32, tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wei, dst), compute::oneDnnEngine()).weights_desc();
}

// Widened and laid out by oneDNN from single precision into `packed` (whose elements are 16-bit
// after `narrow`, or bf16 already): what the gather must reproduce.
template <typename Narrow>
std::vector<std::uint16_t> throughSinglePrecision(const dnnl::memory::desc& packed, const std::uint16_t* source,
                                                  std::int64_t rowStride, std::int64_t k, std::int64_t columns,
                                                  Narrow narrow) {
    std::vector<float> widened(static_cast<std::size_t>(k * columns));
    for (std::int64_t o = 0; o < columns; ++o)
        convertHalfToFloat(source + o * rowStride, widened.data() + o * k, static_cast<std::size_t>(k));
    std::vector<unsigned char> laidOut(packed.get_size(), 0xff);
    compute::OneDnnSerial serial;
    dnnl::stream& stream = compute::oneDnnStream();
    dnnl::memory from(dnnl::memory::desc({k, columns}, dt::f32, dnnl::memory::dims{1, k}), compute::oneDnnEngine(),
                      widened.data());
    dnnl::memory to(packed, compute::oneDnnEngine(), laidOut.data());
    dnnl::reorder(from, to).execute(stream, from, to);
    stream.wait();
    return narrow(laidOut);
}

struct Shape {
    std::int64_t k, columns, rowStride;
};
constexpr Shape kShapes[] = {
    {96, 160, 96},      // a small product's whole matrix
    {1024, 128, 1024},  // a slice of a large one
    {4096, 64, 4096},   // a deep slice at the narrowest width
    {33, 17, 40},       // shapes off every block size, rows further apart than their length
    {1, 1, 1},          // one weight
    {5, 300, 7},        // many short rows
    {64, 128, 80},      // whole blocks only, rows further apart than their length
    {100, 200, 104},    // whole blocks, then part-filled ones along both axes
    {100, 200, 100},    // the same shape with its rows packed: an order found for one stride is not another's
};

// fp16 weights of `shape`: normals, with every class of value among them (zeros of both signs,
// subnormals, infinities and a quiet NaN).
std::vector<std::uint16_t> halfWeights(const Shape& shape, std::mt19937& random) {
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x3c00, 0xc000, 0x7bff, 0x7c00, 0xfc00, 0x7e00};
    std::vector<std::uint16_t> source(static_cast<std::size_t>((shape.columns - 1) * shape.rowStride + shape.k));
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = i % 7 == 0 ? specials[random() % std::size(specials)]
                               : floatToHalf(std::normal_distribution<float>(0.0f, 1.0f)(random));
    return source;
}

// Gathers twice (the second time from the order found the first), each over a buffer of ones so that
// padding left unwritten shows, and checks both against `expected`.
template <typename Gather>
void expectGathered(const std::vector<std::uint16_t>& expected, Gather gather) {
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::uint16_t> gathered(expected.size(), 0x3c00);
        ASSERT_TRUE(gather(gathered.data()));
        EXPECT_EQ(gathered, expected) << "pass " << pass;
    }
}

TEST(HalfLayout, GatheredHalvesEqualTheSinglePrecisionLayoutNarrowed) {
    std::mt19937 random(21);
    for (const auto& c : kShapes) {
        SCOPED_TRACE(std::to_string(c.k) + "x" + std::to_string(c.columns) + " stride " + std::to_string(c.rowStride));
        const auto source = halfWeights(c, random);
        const dnnl::memory::desc packed = preferredLayout(c.k, c.columns);
        const auto expected = throughSinglePrecision(packed, source.data(), c.rowStride, c.k, c.columns,
                                                     [](const std::vector<unsigned char>& bytes) {
                                                         std::vector<float> values(bytes.size() / sizeof(float));
                                                         std::memcpy(values.data(), bytes.data(), bytes.size());
                                                         std::vector<std::uint16_t> narrowed(values.size());
                                                         convertFloatToHalf(values.data(), narrowed.data(),
                                                                            narrowed.size());
                                                         return narrowed;
                                                     });
        expectGathered(expected, [&](std::uint16_t* out) {
            return compute::layOutHalfWeights(packed, source.data(), c.rowStride, c.k, c.columns, out);
        });
    }
}

// Half weights for products on bf16 operands: gathered and rounded to bf16, the bytes oneDNN writes
// laying out their widened values, padding included.
TEST(HalfLayout, GatheredHalvesInBfloat16EqualTheSinglePrecisionLayoutRounded) {
    if (!compute::hasBfloat16()) GTEST_SKIP() << "the processor has no bf16 instructions";
    std::mt19937 random(22);
    for (const auto& c : kShapes) {
        SCOPED_TRACE(std::to_string(c.k) + "x" + std::to_string(c.columns) + " stride " + std::to_string(c.rowStride));
        const auto source = halfWeights(c, random);
        const dnnl::memory::desc preferred = preferredLayout(c.k, c.columns, dt::bf16);
        ASSERT_EQ(preferred.data_type(), dt::bf16);
        // This processor's layout, and those others ask for (narrower pair-interleaved blocks, plain
        // columns), which take the order of their blocking rather than the transposed blocks.
        const dnnl::memory::desc layouts[] = {preferred,
                                              dnnl::memory::desc({c.k, c.columns}, dt::bf16, tag::BA16a32b2a),
                                              dnnl::memory::desc({c.k, c.columns}, dt::bf16, tag::BA16a16b2a),
                                              dnnl::memory::desc({c.k, c.columns}, dt::bf16, tag::ba)};
        for (std::size_t l = 0; l < std::size(layouts); ++l) {
            SCOPED_TRACE("layout " + std::to_string(l));
            const dnnl::memory::desc& packed = layouts[l];
            const auto expected = throughSinglePrecision(packed, source.data(), c.rowStride, c.k, c.columns,
                                                         [](const std::vector<unsigned char>& bytes) {
                                                             std::vector<std::uint16_t> bits(bytes.size() / 2);
                                                             std::memcpy(bits.data(), bytes.data(), bytes.size());
                                                             return bits;
                                                         });
            expectGathered(expected, [&](std::uint16_t* out) {
                return compute::layOutHalfWeightsAsBfloat16(packed, source.data(), c.rowStride, c.k, c.columns, out);
            });
        }
    }
    // A single-precision layout is not one it writes.
    const dnnl::memory::desc single = preferredLayout(8, 16);
    std::vector<std::uint16_t> source(8 * 16, 0x3c00), out(single.get_size() / 2, 0x1234);
    EXPECT_FALSE(compute::layOutHalfWeightsAsBfloat16(single, source.data(), 8, 8, 16, out.data()));
    EXPECT_EQ(out[0], 0x1234);
}

// A layout whose order cannot be counted exactly in single precision is declined, not guessed.
TEST(HalfLayout, ALayoutTooLargeToNumberExactlyIsDeclined) {
    const std::int64_t k = 1 << 14, columns = 1 << 10;
    const dnnl::memory::desc packed = preferredLayout(k, columns);
    std::vector<std::uint16_t> source(1), out(1, 0x1234);
    EXPECT_FALSE(compute::layOutHalfWeights(packed, source.data(), k, k, columns, out.data()));
    EXPECT_EQ(out[0], 0x1234);
}

}  // namespace
}  // namespace coreml::test
