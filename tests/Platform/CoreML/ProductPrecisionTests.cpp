// Which constant-weight products take bf16 operands: those of half-precision programs by default where
// the processor has bf16 instructions, every program's with SONARIC_COREML_BF16=1, none with 0; few-row
// products and single-precision programs keep their exact results unless asked.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "OpTestSupport.hpp"
#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace coreml::test {
using testing::floatArray;

namespace {

using Setting = foundation_test::ScopedEnvironment;
constexpr const char* kBf16 = "SONARIC_COREML_BF16";

TEST(ProductPrecision, TheSettingAndTheProgramsPrecisionChooseBf16Operands) {
    struct Case {
        std::optional<std::string> setting;
        bool halfCompute, wanted;
    };
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"0", true, false},  {"0", false, false},
        {"1", true, true},          {"1", false, true},           {"yes", true, true}, {"yes", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.setting ? *c.setting : "(unset)") << " half " << c.halfCompute);
        Setting setting(kBf16, c.setting);
        // Never on a processor without bf16 instructions, whatever the setting.
        EXPECT_EQ(compute::bf16Products(c.halfCompute), c.wanted && compute::hasBfloat16());
        EXPECT_EQ(compute::bf16Requested(), c.setting == std::optional<std::string>("1") && compute::hasBfloat16());
    }
}

// Weights of multiples of 1/16 in [-0.5, 0.5) (exact in fp16 and bf16), written as a constant.
std::string weightConstant(const char* type, std::int64_t n, std::int64_t k) {
    std::string values;
    for (std::int64_t i = 0; i < n * k; ++i) {
        const int v = static_cast<int>((i * 37 + 11) % 17) - 8;
        values += (i ? ", " : "") + std::to_string(v / 16.0);
    }
    const std::string t = std::string("tensor<") + type + ", [" + std::to_string(n) + ", " + std::to_string(k) + "]>";
    return "        " + t + " w = const()[name = string(\"w\"), val = " + t + "([" + values + "])];\n";
}

std::vector<float> weightValues(std::int64_t n, std::int64_t k) {
    std::vector<float> w(static_cast<std::size_t>(n * k));
    for (std::int64_t i = 0; i < n * k; ++i) w[static_cast<std::size_t>(i)] = ((i * 37 + 11) % 17 - 8) / 16.0f;
    return w;
}

// Inputs that bf16 cannot hold exactly (but fp16 can).
std::vector<float> inputValues(std::int64_t count) {
    std::vector<float> x(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        x[static_cast<std::size_t>(i)] = std::ldexp(std::round(std::ldexp(std::sin(0.37 * i + 1.0) * 2.0, 9)), -9);
    return x;
}

struct Product {
    std::vector<float> values;
    std::vector<std::uint32_t> bits;
};

// y = x·Wᵀ for x [1, m, k] in a program whose values are `type` (fp16 or fp32), under `setting`.
Product runProduct(const char* type, std::int64_t m, std::int64_t n, std::int64_t k,
                   std::optional<std::string> setting) {
    Setting scoped(kBf16, std::move(setting));
    auto x = floatArray({1, m, k}, inputValues(m * k));
    if (std::string(type) == "fp16") x = x->converted(MLMultiArrayDataType::Float16);
    const std::string body = weightConstant(type, n, k) + "        tensor<" + type + ", [1, " + std::to_string(m) +
                             ", " + std::to_string(n) + "]> y = linear(weight = w, x = x)[name = string(\"y\")];\n";
    OpRunner runner;
    Product p;
    p.values = runner.run1({{"x", x}}, body)->floatValues();
    for (float f : p.values) {
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        p.bits.push_back(b);
    }
    return p;
}

TEST(ProductPrecision, HalfProgramsRoundManyRowOperandsToBf16WithinItsErrorAndKeepFewRowsExact) {
    const std::int64_t n = 24, k = 100;  // k not a multiple of any vector or block width
    const auto w = weightValues(n, k);
    for (std::int64_t m : {3, 8, 9, 40}) {
        SCOPED_TRACE(::testing::Message() << m << " rows");
        const auto x = inputValues(m * k);
        const Product exact = runProduct("fp16", m, n, k, "0");
        const Product byDefault = runProduct("fp16", m, n, k, std::nullopt);
        // Against the product in double precision: the fp16 result is within one fp16 rounding; bf16
        // operands add at most 2^-8 of each term's size.
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t c = 0; c < n; ++c) {
                double sum = 0, size = 0;
                for (std::int64_t j = 0; j < k; ++j) {
                    const double t = static_cast<double>(x[static_cast<std::size_t>(r * k + j)]) *
                                     w[static_cast<std::size_t>(c * k + j)];
                    sum += t;
                    size += std::fabs(t);
                }
                const auto i = static_cast<std::size_t>(r * n + c);
                const double halfUlp = std::ldexp(std::fabs(sum), -10) + 1e-6;
                ASSERT_NEAR(exact.values[i], sum, halfUlp);
                ASSERT_NEAR(byDefault.values[i], sum, halfUlp + std::ldexp(size, -8));
            }
        const bool rounded = compute::hasBfloat16() && m > compute::LinearWeights::kFewRows;
        if (rounded)
            EXPECT_NE(byDefault.bits, exact.bits) << "the many-row product kept single-precision operands";
        else
            EXPECT_EQ(byDefault.bits, exact.bits);
    }
}

TEST(ProductPrecision, SinglePrecisionProgramsStayExactUnlessAsked) {
    const std::int64_t m = 40, n = 24, k = 100;
    const Product off = runProduct("fp32", m, n, k, "0");
    EXPECT_EQ(runProduct("fp32", m, n, k, std::nullopt).bits, off.bits);
    const Product asked = runProduct("fp32", m, n, k, "1");
    if (compute::hasBfloat16())
        EXPECT_NE(asked.bits, off.bits);
    else
        EXPECT_EQ(asked.bits, off.bits);
}

}  // namespace
}  // namespace coreml::test
