// Half weights laid out for oneDNN by gathering their 16-bit values: the same bytes as widening them,
// laying them out in single precision and narrowing them again, padding included.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Platform/CoreML/Compute/HalfLayout.hpp"
#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Half.hpp"

namespace coreml::test {
namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// The layout oneDNN's products ask for weights of this shape.
dnnl::memory::desc preferredLayout(std::int64_t k, std::int64_t columns) {
    compute::OneDnnSerial serial;
    const dnnl::memory::desc src({256, k}, dt::f32, tag::ab);
    const dnnl::memory::desc wei({k, columns}, dt::f32, tag::any);
    const dnnl::memory::desc dst({256, columns}, dt::f32, tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wei, dst), compute::oneDnnEngine()).weights_desc();
}

// Widened, laid out in single precision, narrowed: what the gather must reproduce.
std::vector<std::uint16_t> throughSinglePrecision(const dnnl::memory::desc& packed, const std::uint16_t* source,
                                                  std::int64_t rowStride, std::int64_t k, std::int64_t columns) {
    std::vector<float> widened(static_cast<std::size_t>(k * columns));
    for (std::int64_t o = 0; o < columns; ++o)
        convertHalfToFloat(source + o * rowStride, widened.data() + o * k, static_cast<std::size_t>(k));
    std::vector<float> laidOut(packed.get_size() / sizeof(float), -1.0f);
    compute::OneDnnSerial serial;
    dnnl::stream& stream = compute::oneDnnStream();
    dnnl::memory from(dnnl::memory::desc({k, columns}, dt::f32, dnnl::memory::dims{1, k}), compute::oneDnnEngine(),
                      widened.data());
    dnnl::memory to(packed, compute::oneDnnEngine(), laidOut.data());
    dnnl::reorder(from, to).execute(stream, from, to);
    stream.wait();
    std::vector<std::uint16_t> narrowed(laidOut.size());
    convertFloatToHalf(laidOut.data(), narrowed.data(), narrowed.size());
    return narrowed;
}

TEST(HalfLayout, GatheredHalvesEqualTheSinglePrecisionLayoutNarrowed) {
    struct Case {
        std::int64_t k, columns, rowStride;
    } cases[] = {
        {96, 160, 96},     // a small product's whole matrix
        {1024, 128, 1024}, // a slice of a large one
        {4096, 64, 4096},  // a deep slice at the narrowest width
        {33, 17, 40},      // shapes off every block size, rows further apart than their length
        {1, 1, 1},
        {5, 300, 7},
    };
    std::mt19937 random(21);
    // Every class of value: zeros of both signs, subnormals, normals, infinities and a quiet NaN.
    const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x3c00, 0xc000, 0x7bff, 0x7c00, 0xfc00, 0x7e00};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + "x" + std::to_string(c.columns) + " stride " + std::to_string(c.rowStride));
        std::vector<std::uint16_t> source(static_cast<std::size_t>((c.columns - 1) * c.rowStride + c.k));
        for (std::size_t i = 0; i < source.size(); ++i)
            source[i] = i % 7 == 0 ? specials[random() % std::size(specials)]
                                   : floatToHalf(std::normal_distribution<float>(0.0f, 1.0f)(random));
        const dnnl::memory::desc packed = preferredLayout(c.k, c.columns);
        const auto expected = throughSinglePrecision(packed, source.data(), c.rowStride, c.k, c.columns);
        // Written over a buffer of ones, so that padding left unwritten shows.
        std::vector<std::uint16_t> gathered(expected.size(), 0x3c00);
        ASSERT_TRUE(compute::layOutHalfWeights(packed, source.data(), c.rowStride, c.k, c.columns, gathered.data()));
        EXPECT_EQ(gathered, expected);
        // Again, from the order found the first time.
        std::fill(gathered.begin(), gathered.end(), std::uint16_t{0x3c00});
        ASSERT_TRUE(compute::layOutHalfWeights(packed, source.data(), c.rowStride, c.k, c.columns, gathered.data()));
        EXPECT_EQ(gathered, expected);
    }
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
