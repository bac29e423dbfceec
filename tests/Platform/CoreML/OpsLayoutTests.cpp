// Layout: pad (constant, reflect, replicate), tile, stack, the shuffles, sliding_windows, reverse,
// reverse_sequence, crop, flatten2d, reshape_like, and split by sizes.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;
using testing::int32Array;

TEST(LayoutOpsTest, MatchNumpyReference) {
    // np.pad in its three modes over one to three axes, np.tile, np.stack with negative axes, the
    // shuffles as reshape/transpose, sliding windows, reverse and reverse_sequence.
    runReferenceFamily("layout");
}

TEST(LayoutOpsTest, PadKeepsElementTypesAndChecksItsAmounts) {
    OpRunner runner;
    // The fp32 constant 0.5 pads an fp16 input by one element on each side, and the result stays
    // Float16.
    auto h =
        runner.run1({{"x", halfArray({2}, {1, 2})}},
                    "tensor<fp16, [4]> y = pad(constant_val = fp32(0.5), pad = tensor<int32, [2]>([1, 1]), x = x);");
    EXPECT_EQ(h->dataType(), MLMultiArrayDataType::Float16);
    expectValues(*h, {4}, {0.5f, 1, 2, 0.5f});
    // Reflect mirrors without repeating the edge. On 7, 8, 9, two elements before add 9, 8 and one
    // after adds 8, giving 9, 8, 7, 8, 9, 8.
    auto i =
        runner.run1({{"x", int32Array({3}, {7, 8, 9})}},
                    "tensor<int32, [6]> y = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([2, 1]), x = x);");
    expectValues(*i, {6}, {9, 8, 7, 8, 9, 8});
    // Padding an empty axis with a constant.
    auto e = runner.run1(
        {{"x", floatArray({0, 2}, {})}},
        "tensor<fp32, [2, 2]> y = pad(constant_val = fp32(3), pad = tensor<int32, [4]>([1, 1, 0, 0]), x = x);");
    expectValues(*e, {2, 2}, {3, 3, 3, 3});
    // Amounts from an input are checked each prediction.
    TempDir dir;
    // The amounts come from input "p", so the output length is declared unknown ([?]).
    auto model =
        loadProgram(dir, programFor({{"x", floatArray({3}, {1, 2, 3})}, {"p", int32Array({2}, {0, 0})}},
                                    "tensor<fp32, [?]> y = pad(mode = string(\"replicate\"), pad = p, x = x);", "y"));
    // With p = (2, 0), replicate repeats the first element twice: 1, 1, 1, 2, 3.
    expectValues(*predict(*model, {{"x", floatArray({3}, {1, 2, 3})}, {"p", int32Array({2}, {2, 0})}})->multiArray("y"),
                 {5}, {1, 1, 1, 2, 3});
    // A negative amount from the input must fail the prediction with the op named.
    const auto error = expectModelError([&] {
        predict(*model, {{"x", floatArray({3}, {1, 2, 3})}, {"p", int32Array({2}, {-1, 0})}});
    });
    EXPECT_NE(error.errorDescription().find("op 'pad'"), std::string::npos);

    auto x = floatArray({2, 3}, std::vector<float>(6, 1));
    // Reflect of 3 on the last axis, which has length 3, leaves too few elements to mirror without
    // the edge.
    expectOpError({{"x", x}},
                  "tensor<fp32, [2, 8]> y = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([3, 2]), x = x);",
                  "pad", "reflect padding of 3");
    // Three amounts cannot form (before, after) pairs.
    expectOpError({{"x", x}}, "tensor<fp32, [2, 3]> y = pad(pad = tensor<int32, [3]>([1, 1, 1]), x = x);", "pad",
                  "even number");
    // "circular" is not among the accepted modes.
    expectOpError({{"x", x}},
                  "tensor<fp32, [2, 3]> y = pad(mode = string(\"circular\"), pad = tensor<int32, [2]>([1, 1]), x = x);",
                  "pad", "unknown pad mode");
}

TEST(LayoutOpsTest, ConstantPadMatchesElementByElementPadding) {
    // Padding on the last axis only, on outer axes only, on every axis, one axis, an empty input axis,
    // and tensors large enough to be spread over the cores (in each element type).
    struct Case {
        // The shape of x, then a (before, after) pair of pad amounts per axis in axis order.
        std::vector<std::int64_t> shape, pad;
        // The element type name, as written in the program text.
        const char* type;
    };
    const Case cases[] = {
        {{1, 8, 18, 37}, {0, 0, 0, 0, 0, 0, 1, 0}, "fp32"},
        {{2, 3, 4}, {1, 2, 0, 1, 0, 0}, "fp32"},
        {{3, 4, 5}, {1, 1, 2, 0, 0, 3}, "fp16"},
        {{7}, {2, 3}, "int32"},
        {{2, 0}, {0, 1, 1, 1}, "fp32"},
        {{4, 50, 200}, {1, 0, 2, 2, 3, 5}, "fp16"},
        {{4, 50, 200}, {0, 0, 0, 0, 0, 1}, "int32"},
        {{1, 120, 300}, {0, 0, 3, 0, 0, 0}, "fp32"},
    };
    OpRunner runner;
    for (const Case& c : cases) {
        const auto rank = static_cast<int>(c.shape.size());
        SCOPED_TRACE(::testing::Message() << c.type << " rank " << rank << " count " << c.shape.back());
        // Count collects the input's element count. Each output axis grows by its before and after
        // amounts; for example, {2, 3, 4} with {1, 2, 0, 1, 0, 0} becomes {5, 4, 4}.
        std::int64_t count = 1;
        std::vector<std::int64_t> outShape = c.shape;
        for (int a = 0; a < rank; ++a) {
            count *= c.shape[static_cast<std::size_t>(a)];
            outShape[static_cast<std::size_t>(a)] +=
                c.pad[static_cast<std::size_t>(2 * a)] + c.pad[static_cast<std::size_t>(2 * a + 1)];
        }
        std::vector<float> values(static_cast<std::size_t>(count));
        // Values i % 1000 - 400 stay within -400..599. These are whole numbers that fp16 and int32
        // hold exactly, so the expected values need no rounding.
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(i % 1000 - 400);
        const std::string type = c.type;
        // The int32 input is made by converting the float array.
        auto x = type == "fp16"    ? halfArray(c.shape, values)
                 : type == "int32" ? floatArray(c.shape, values)->converted(MLMultiArrayDataType::Int32)
                                   : floatArray(c.shape, values);
        // The output dimensions and pad amounts are joined with commas to write the tensor type
        // and the pad literal.
        std::string dims, amounts;
        for (int a = 0; a < rank; ++a) dims += (a ? ", " : "") + std::to_string(outShape[static_cast<std::size_t>(a)]);
        for (std::size_t i = 0; i < c.pad.size(); ++i) amounts += (i ? ", " : "") + std::to_string(c.pad[i]);
        const auto y = runner.run1({{"x", x}}, "tensor<" + type + ", [" + dims +
                                                   "]> y = pad(constant_val = fp32(-7), pad = tensor<int32, [" +
                                                   std::to_string(c.pad.size()) + "]>([" + amounts + "]), x = x);");
        std::int64_t outCount = 1;
        for (auto d : outShape) outCount *= d;
        // Every expected element starts as the pad constant -7. Only output positions that map
        // inside the input are overwritten below.
        std::vector<float> expected(static_cast<std::size_t>(outCount), -7.0f);
        for (std::int64_t o = 0; o < outCount; ++o) {
            // The flat output index o is split from the last axis outward. Each coordinate minus
            // its before amount gives the input coordinate, and source adds it into a row-major
            // input offset. For example, with output {5, 4, 4}, input {2, 3, 4} and before amounts
            // (1, 0, 0), o = 16 maps to input (0, 0, 0) and source 0.
            std::int64_t rest = o, source = 0, scale = 1;
            bool inside = true;
            for (int a = rank - 1; a >= 0; --a) {
                const auto ua = static_cast<std::size_t>(a);
                const std::int64_t index = rest % outShape[ua] - c.pad[2 * ua];
                rest /= outShape[ua];
                // One coordinate outside the input makes the whole element padding. In that case
                // source is left unused.
                inside = inside && index >= 0 && index < c.shape[ua];
                source += index * scale;
                scale *= c.shape[ua];
            }
            if (inside) expected[static_cast<std::size_t>(o)] = values[static_cast<std::size_t>(source)];
        }
        expectValues(*y, outShape, expected);
    }
}

TEST(LayoutOpsTest, TileStackAndTheirErrors) {
    OpRunner runner;
    auto x = int32Array({1, 2}, {1, 2});
    // Reps (2, 2) repeat the [1, 2] row twice along both axes: four copies of 1, 2.
    expectValues(*runner.run1({{"x", x}}, "tensor<int32, [2, 4]> y = tile(reps = tensor<int32, [2]>([2, 2]), x = x);"),
                 {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2});
    // A repeat count of 0 empties that axis.
    expectValues(*runner.run1({{"x", x}}, "tensor<int32, [0, 2]> y = tile(reps = tensor<int32, [2]>([0, 1]), x = x);"),
                 {0, 2}, {});
    // Reps needs one entry per axis of x.
    expectOpError({{"x", x}}, "tensor<int32, [1, 2]> y = tile(reps = tensor<int32, [1]>([2]), x = x);", "tile",
                  "reps has 1 entries for rank 2");
    expectOpError({{"x", x}}, "tensor<int32, [1, 2]> y = tile(reps = tensor<int32, [2]>([1, -1]), x = x);", "tile",
                  "negative");
    // Stack needs equal shapes: a is [1, 2] but b (value 1) is [2, 1].
    expectOpError({{"a", x}, {"b", int32Array({2, 1}, {1, 2})}},
                  "tensor<int32, [2, 1, 2]> y = stack(axis = int32(0), values = (a, b));", "stack",
                  "value 1 has shape [2, 1]");
    // Stacking rank-2 values gives rank 3, so only axes -3 to 2 are valid, and 4 is outside.
    expectOpError({{"a", x}}, "tensor<int32, [1, 1, 2]> y = stack(axis = int32(4), values = (a));", "stack",
                  "out of range");
}

TEST(LayoutOpsTest, CropFlattenReshapeLikeAndSplitSizes) {
    OpRunner runner;
    // Here v is 0..23, the row-major values of x [2, 3, 4].
    std::vector<float> v(2 * 3 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    auto x = floatArray({2, 3, 4}, v);
    // Crop height (1, 1) removes the top and bottom of three rows, leaving row 1. Crop width (2,
    // 1) removes two left and one right of four columns, leaving column 2. Per leading slice that
    // is 0*12 + 1*4 + 2 = 6 and 12 + 4 + 2 = 18.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [2, 1, 1]> y = crop(crop_height = tensor<int32, [2]>([1, 1]), crop_width = "
                              "tensor<int32, [2]>([2, 1]), x = x);"),
                 {2, 1, 1}, {6, 18});
    // Removing 2 + 2 rows from 3 is refused.
    expectOpError({{"x", x}}, "tensor<fp32, [2, 0, 4]> y = crop(crop_height = tensor<int32, [2]>([2, 2]), x = x);",
                  "crop", "larger than");
    // Axis -1 folds the axes before the last into one, giving [6, 4]. Axis 0 gives [1, 24]. Either
    // way the element order is unchanged.
    expectValues(*runner.run1({{"x", x}}, "tensor<fp32, [6, 4]> y = flatten2d(axis = int32(-1), x = x);"), {6, 4}, v);
    expectValues(*runner.run1({{"x", x}}, "tensor<fp32, [1, 24]> y = flatten2d(axis = int32(0), x = x);"), {1, 24}, v);
    // The target shape is put together from slices of the reference shapes. Dims 0..1 of ref [4,
    // 1, 6] give 4, and dims 2 to the end (end mask set) give 6. [4, 6] holds the same 24 elements
    // in the same order.
    auto r =
        runner.run1({{"x", x}, {"ref", floatArray({4, 1, 6}, std::vector<float>(24))}},
                    "tensor<fp32, [4, 6]> y = reshape_like(begins = (int32(0), int32(2)), end_masks = (bool(false), "
                    "bool(true)), ends = (int32(1), int32(0)), ref_tensors = (ref, ref), x = x);");
    expectValues(*r, {4, 6}, v);
    // The whole of ref's shape [5] holds 5 elements, not the 24 of x.
    expectOpError({{"x", x}, {"ref", floatArray({5}, std::vector<float>(5))}},
                  "tensor<fp32, [5]> y = reshape_like(begins = (int32(0)), end_masks = (bool(true)), ends = "
                  "(int32(0)), ref_tensors = (ref), x = x);",
                  "reshape_like", "cannot reshape");
    // Sizes 1, 0 and 3 cover the last axis of length 4. A zero size yields an empty output.
    auto parts = runner.run(
        {{"x", x}},
        "tensor<fp32, [2, 3, 1]> a, tensor<fp32, [2, 3, 0]> b, tensor<fp32, [2, 3, 3]> c = split(axis = int32(-1), "
        "split_sizes = tensor<int32, [3]>([1, 0, 3]), x = x);",
        "a, b, c");
    // Output a takes column 0 of each of the six rows of four: 0, 4, 8, 12, 16, 20.
    expectValues(*parts->multiArray("a"), {2, 3, 1}, {0, 4, 8, 12, 16, 20});
    expectValues(*parts->multiArray("b"), {2, 3, 0}, {});
    EXPECT_EQ(parts->multiArray("c")->shape(), (std::vector<std::int64_t>{2, 3, 3}));
}

TEST(LayoutOpsTest, SplitAlongTheFirstAxisCopiesEachPieceWhole) {
    // Along the outermost axis each output is one contiguous piece of the input; large ones are copied
    // in one pass over the cores whose ranges cross output boundaries (uneven and empty parts too).
    OpRunner runner;
    // Six rows of this width give 120066 float elements.
    const std::int64_t width = 20011;
    std::vector<float> v(static_cast<std::size_t>(6 * width));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    auto parts = runner.run({{"x", floatArray({6, width}, v)}},
                            "tensor<fp32, [1, " + std::to_string(width) + "]> a, tensor<fp32, [0, " +
                                std::to_string(width) + "]> b, tensor<fp32, [4, " + std::to_string(width) +
                                "]> c, tensor<fp32, [1, " + std::to_string(width) +
                                "]> d = split(axis = int32(0), split_sizes = tensor<int32, [4]>([1, 0, 4, 1]), x = x);",
                            "a, b, c, d");
    // Returns rows firstRow .. firstRow + rows - 1 of v as one flat run. Outputs a, c and d map to
    // rows 0, 1-4 and 5, and b maps to none.
    const auto piece = [&](std::int64_t firstRow, std::int64_t rows) {
        return std::vector<float>(v.begin() + firstRow * width, v.begin() + (firstRow + rows) * width);
    };
    // The trailing 0 is the tolerance, so each piece must be copied exactly.
    expectValues(*parts->multiArray("a"), {1, width}, piece(0, 1), 0);
    expectValues(*parts->multiArray("b"), {0, width}, {}, 0);
    expectValues(*parts->multiArray("c"), {4, width}, piece(1, 4), 0);
    expectValues(*parts->multiArray("d"), {1, width}, piece(5, 1), 0);
}

TEST(LayoutOpsTest, SequenceOpsCheckTheirArguments) {
    auto x = floatArray({2, 3}, std::vector<float>(6, 1));
    // A length of 4 exceeds the sequence axis, which has 3 elements.
    expectOpError(
        {{"x", x}, {"l", int32Array({2}, {4, 1})}},
        "tensor<fp32, [2, 3]> y = reverse_sequence(batch_axis = int32(0), lengths = l, seq_axis = int32(1), x = x);",
        "reverse_sequence", "length 4 is out of range");
    // Lengths needs one entry per element of the batch axis, which has 2.
    expectOpError(
        {{"x", x}, {"l", int32Array({3}, {1, 1, 1})}},
        "tensor<fp32, [2, 3]> y = reverse_sequence(batch_axis = int32(0), lengths = l, seq_axis = int32(1), x = x);",
        "reverse_sequence", "lengths has 3 entries");
    // A window of 4 cannot fit on an axis of length 3.
    expectOpError({{"x", x}}, "tensor<fp32, [2, 1, 4]> y = sliding_windows(axis = int32(1), size = int32(4), x = x);",
                  "sliding_windows", "do not fit");
    // With upscale factor 2, the 3 channels would have to divide by 2 * 2.
    expectOpError({{"x", floatArray({1, 3, 2, 2}, std::vector<float>(12))}},
                  "tensor<fp32, [1, 3, 4, 4]> y = pixel_shuffle(upscale_factor = int32(2), x = x);", "pixel_shuffle",
                  "do not divide");
}

TEST(LayoutOpsTest, EveryElementTypeMovesUnchanged) {
    OpRunner runner;
    // The values include 0 for the bool case and stay within 0..100, a range that every listed
    // type holds, including int8 and uint8.
    auto x = int32Array({2, 3}, {1, 0, 7, 0, 100, 3});
    for (const char* type : {"int8", "uint8", "int16", "uint16", "int32", "fp16", "fp32", "bool"}) {
        SCOPED_TRACE(type);
        const std::string t = type;
        // The chain is: cast x to the type, reflect-pad the last axis, tile the rows, stack two
        // copies, reverse the last axis, gather two rows with gather_nd, then cast back to int32
        // so one comparison works for every type.
        auto y =
            runner.run({{"x", x}},
                       "tensor<" + t + ", [2, 3]> c = cast(dtype = string(\"" + t +
                           "\"), x = x);\n"
                           "tensor<" +
                           t +
                           ", [2, 5]> p = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([1, 1]), x = c);\n"
                           "tensor<" +
                           t +
                           ", [4, 5]> r = tile(reps = tensor<int32, [2]>([2, 1]), x = p);\n"
                           "tensor<" +
                           t +
                           ", [2, 4, 5]> s = stack(axis = int32(0), values = (r, r));\n"
                           "tensor<" +
                           t +
                           ", [2, 4, 5]> v = reverse(axes = tensor<int32, [1]>([-1]), x = s);\n"
                           "tensor<" +
                           t +
                           ", [2, 5]> g = gather_nd(indices = tensor<int32, [2, 2]>([0, 3, 1, 0]), x = v);\n"
                           "tensor<int32, [2, 5]> y = cast(dtype = string(\"int32\"), x = g);",
                       "y", "ios17");
        // Maps an expected value through the bool round trip: any nonzero value becomes 1.
        const bool isBool = t == "bool";
        auto b = [&](float v) { return isBool ? (v != 0 ? 1.0f : 0.0f) : v; };
        // Tiled row 3 is padded row 1 and row 0 is padded row 0, each reversed.
        expectValues(*y->multiArray("y"), {2, 5}, {b(100), b(3), b(100), b(0), b(100), b(0), b(7), b(0), b(1), b(0)});
    }
}

TEST(LayoutOpsTest, EmptyDimensionsPassThrough) {
    OpRunner runner;
    auto empty = floatArray({2, 0, 3}, {});
    // Every op takes x [2, 0, 3]. Padding the last axis gives 5, windows of 2 along the last axis
    // give two windows of 2, and topk keeps 2 of the last axis. Each result keeps the empty axis.
    auto y = runner.run({{"x", empty}},
                        "tensor<fp32, [2, 0, 3]> a = reverse(x = x);\n"
                        "tensor<fp32, [2, 2, 0, 3]> b = stack(axis = int32(1), values = (x, x));\n"
                        "tensor<fp32, [2, 0, 5]> c = pad(pad = tensor<int32, [2]>([1, 1]), x = x);\n"
                        "tensor<fp32, [2, 0, 2, 2]> d = sliding_windows(axis = int32(-1), size = int32(2), x = x);\n"
                        "tensor<fp32, [2, 0, 3]> e = cumsum(axis = int32(1), x = x);\n"
                        "tensor<fp32, [2, 0, 3]> f = band_part(lower = int32(0), x = x);\n"
                        "tensor<fp32, [2, 0, 2]> g, tensor<int32, [2, 0, 2]> h = topk(k = int32(2), x = x);\n"
                        "tensor<fp32, [2, 0, 3]> i = crop(crop_height = tensor<int32, [2]>([0, 0]), crop_width = "
                        "tensor<int32, [2]>([0, 0]), x = x);",
                        "a, b, c, d, e, f, g, h, i");
    // Only shapes are checked, because the results hold no values.
    EXPECT_EQ(y->multiArray("b")->shape(), (std::vector<std::int64_t>{2, 2, 0, 3}));
    EXPECT_EQ(y->multiArray("d")->shape(), (std::vector<std::int64_t>{2, 0, 2, 2}));
    EXPECT_EQ(y->multiArray("g")->shape(), (std::vector<std::int64_t>{2, 0, 2}));
}

}  // namespace
}  // namespace coreml::test
