// einsum over two operands.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;

TEST(EinsumOpsTest, MatchNumpyReference) {
    // The two documented structures (rank 4 with broadcast batch axes, rank 3), batched and plain
    // products, implicit output, letters summed in one operand only, permuted outputs, a dot product.
    runReferenceFamily("einsum");
}

TEST(EinsumOpsTest, HalfOperandsAndEmptyContractions) {
    OpRunner runner;
    // Here a is [1, 2] holding (1, 2) and b is [2, 1] holding (3, 4), so "ij,jk->ik" gives 1*3 +
    // 2*4 = 11. The fp16 operands must also give a Float16 result.
    auto y = runner.run1({{"a", halfArray({1, 2}, {1, 2})}, {"b", halfArray({2, 1}, {3, 4})}},
                         "tensor<fp16, [1, 1]> y = einsum(equation = string(\"ij,jk->ik\"), values = (a, b));");
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::Float16);
    expectValues(*y, {1, 1}, {11});
    // The summed letter j has size 0 in both operands, so each output element is an empty sum: the
    // [2, 3] result must be six zeros, not an error.
    auto empty = runner.run1({{"a", floatArray({2, 0}, {})}, {"b", floatArray({0, 3}, {})}},
                             "tensor<fp32, [2, 3]> y = einsum(equation = string(\"ij,jk->ik\"), values = (a, b));");
    expectValues(*empty, {2, 3}, std::vector<float>(6, 0));
}

TEST(EinsumOpsTest, EquationsAreChecked) {
    // All-ones operands of shapes [2, 3] and [3, 2]. Each call below breaks one equation rule, and
    // the expected text only has to appear somewhere in the error message.
    auto a = floatArray({2, 3}, std::vector<float>(6, 1));
    auto b = floatArray({3, 2}, std::vector<float>(6, 1));
    const std::vector<Input> inputs = {{"a", a}, {"b", b}};
    expectOpError(inputs, "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ij,jk,kl->il\"), values = (a, b));",
                  "einsum", "exactly two operands");
    // "ijk" gives three letters to the rank-2 operand a.
    expectOpError(inputs, "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ijk,jk->ik\"), values = (a, b));",
                  "einsum", "do not match the operand ranks");
    expectOpError(inputs, "tensor<fp32, [2]> y = einsum(equation = string(\"ii,jk->i\"), values = (a, b));", "einsum",
                  "repeats 'i'");
    expectOpError(inputs, "tensor<fp32, [2, 2]> y = einsum(equation = string(\"...j,jk->...k\"), values = (a, b));",
                  "einsum", "only letters");
    expectOpError(inputs, "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ij,jk->iz\"), values = (a, b));",
                  "einsum", "appears in no operand");
    // In "ij,kj" the letter j names axis 1 of a (size 3) and axis 1 of b (size 2), so the two
    // sizes clash.
    expectOpError(inputs, "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ij,kj->ik\"), values = (a, b));",
                  "einsum", "letter 'j' has sizes 3 and 2");
}

}  // namespace
}  // namespace coreml::test
