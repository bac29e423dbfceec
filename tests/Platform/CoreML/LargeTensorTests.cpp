// Operations on tensors large enough to be split over the cores (the reference fixtures are too small
// for that), against plain loops written from the definitions.

#include <cmath>
#include <random>

#include "OpTestSupport.hpp"

namespace coreml::test {
namespace {

// Fills a new Float32 array with values drawn uniformly from [-scale, scale). Each call seeds its
// own generator, so the values depend only on `seed`, and two operands given different seeds get
// different data.
std::shared_ptr<MLMultiArray> randomArray(std::vector<std::int64_t> shape, unsigned seed, float scale = 1.0f) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    auto* p = static_cast<float*>(array->dataPointer());
    for (std::int64_t i = 0; i < array->count(); ++i) p[i] = uniform(random);
    return array;
}

// Reads the raw float storage. This is only meaningful for the Float32 arrays that randomArray
// makes.
const float* data(const std::shared_ptr<MLMultiArray>& a) {
    return static_cast<const float*>(a->dataPointer());
}

// Compares output against a double-precision reference element by element.
void expectClose(const MLMultiArray& actual, const std::vector<double>& expected, double tolerance) {
    const auto values = actual.floatValues();
    // ASSERT_EQ returns from this helper on a size mismatch, so the loop below never reads past
    // either vector.
    ASSERT_EQ(values.size(), expected.size());
    int failures = 0;
    // Reporting stops after five bad elements, so a wholly wrong tensor does not flood the log.
    for (std::size_t i = 0; i < values.size() && failures < 5; ++i)
        if (!(std::fabs(values[i] - expected[i]) <= tolerance * (1 + std::fabs(expected[i])))) {
            ++failures;
            ADD_FAILURE() << "element " << i << ": " << values[i] << ", expected " << expected[i];
        }
}

using Dims = std::vector<std::int64_t>;

// Formats dimensions as MIL shape text, e.g. {3, 64} gives "[3, 64]" and {} gives "[]". Used both
// in program text and in trace messages.
std::string dimsText(const Dims& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

// Element count as the product of the dimensions. An empty list gives 1.
std::int64_t countOf(const Dims& dims) {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

// Offset in an operand of shape `shape` of the element at `index` of the broadcast `out`.
std::int64_t broadcastOffset(const Dims& shape, const Dims& out, std::int64_t index) {
    // Walks the output axes from last to first. It peels each coordinate off `index` and
    // accumulates the operand's row-major stride.
    std::int64_t offset = 0, stride = 1;
    for (std::size_t i = out.size(); i-- > 0;) {
        const std::int64_t c = index % out[i];
        index /= out[i];
        // Aligns the operand's axes to the right of the output's. Leading output axes the operand
        // lacks (j < 0) add nothing.
        const std::ptrdiff_t j =
            static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(out.size() - shape.size());
        if (j < 0) continue;
        const std::int64_t d = shape[static_cast<std::size_t>(j)];
        // A size-1 operand axis is broadcast, so its coordinate is ignored; its stride factor of 1
        // leaves `stride` unchanged. Example: shape {64, 7, 1} in out {3, 64, 7, 200} at
        // coordinate (a, b, c, d) gives offset b·7 + c.
        if (d != 1) offset += c * stride;
        stride *= d;
    }
    return offset;
}

// Drops the last n dimensions (n must not exceed the size); used to get the batch dimensions of
// matrices.
std::vector<std::int64_t> withoutLast(const Dims& dims, std::size_t n) {
    return {dims.begin(), dims.end() - static_cast<std::ptrdiff_t>(n)};
}

TEST(LargeTensors, BroadcastArithmeticAcrossCores) {
    // x has 1 on its third axis and y lacks the first, so both broadcast to {3, 64, 7, 200}.
    auto x = randomArray({3, 64, 1, 200}, 1);
    auto y = randomArray({64, 7, 1}, 2);
    OpRunner runner;
    auto out = runner.run1({{"x", x}, {"y", y}},
                           "            tensor<fp32, [3, 64, 7, 200]> y = add(x = x, y = y)[name = string(\"y\")];");
    std::vector<double> expected;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 64; ++b)
            for (int c = 0; c < 7; ++c)
                for (int d = 0; d < 200; ++d)
                    expected.push_back(static_cast<double>(data(x)[(a * 64 + b) * 200 + d]) + data(y)[b * 7 + c]);
    EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{3, 64, 7, 200}));
    expectClose(*out, expected, 1e-6);
}

TEST(LargeTensors, TransposeAcrossCores) {
    // perm [0, 2, 1, 3] swaps the two middle axes, so output element (a, h, t, d) is input element
    // (a, t, h, d).
    auto x = randomArray({2, 300, 8, 64}, 3);
    OpRunner runner;
    auto out = runner.run1({{"x", x}},
                           "            tensor<fp32, [2, 8, 300, 64]> y = transpose(perm = tensor<int32, [4]>([0, 2, "
                           "1, 3]), x = x)[name = string(\"y\")];");
    std::vector<double> expected;
    for (int a = 0; a < 2; ++a)
        for (int h = 0; h < 8; ++h)
            for (int t = 0; t < 300; ++t)
                for (int d = 0; d < 64; ++d) expected.push_back(data(x)[((a * 300 + t) * 8 + h) * 64 + d]);
    // A transpose only copies, so the tolerance is zero.
    expectClose(*out, expected, 0);
}

TEST(LargeTensors, ActivationsAndLayerNormAcrossCores) {
    // Scale 8 spreads inputs over [-8, 8), which reaches the flat tails of sigmoid and tanh and
    // exp values near e^8.
    auto x = randomArray({400, 256}, 4, 8.0f);
    OpRunner runner;
    auto result = runner.run({{"x", x}},
                             "            tensor<fp32, [400, 256]> s = silu(x = x)[name = string(\"s\")];\n"
                             "            tensor<fp32, [400, 256]> g = sigmoid(x = x)[name = string(\"g\")];\n"
                             "            tensor<fp32, [400, 256]> t = tanh(x = x)[name = string(\"t\")];\n"
                             "            tensor<fp32, [400, 256]> e = exp(x = x)[name = string(\"e\")];\n"
                             "            tensor<fp32, [400, 256]> n = layer_norm(axes = tensor<int32, [1]>([-1]), "
                             "epsilon = fp32(0x1.4f8b58p-17), x = x)[name = string(\"n\")];",
                             "s, g, t, e, n");
    std::vector<double> s, g, t, e, n;
    for (int r = 0; r < 400; ++r) {
        // Two passes per row of 256: the mean first, then the population variance (divided by 256,
        // not 255).
        double mean = 0, var = 0;
        for (int c = 0; c < 256; ++c) mean += data(x)[r * 256 + c];
        mean /= 256;
        for (int c = 0; c < 256; ++c) var += std::pow(data(x)[r * 256 + c] - mean, 2);
        var /= 256;
        for (int c = 0; c < 256; ++c) {
            const double v = data(x)[r * 256 + c];
            s.push_back(v / (1 + std::exp(-v)));
            g.push_back(1 / (1 + std::exp(-v)));
            t.push_back(std::tanh(v));
            e.push_back(std::exp(v));
            // The reference normalizes with 1e-5 as epsilon.
            n.push_back((v - mean) / std::sqrt(var + 1e-5));
        }
    }
    expectClose(*result->multiArray("s"), s, 1e-6);
    expectClose(*result->multiArray("g"), g, 1e-6);
    expectClose(*result->multiArray("t"), t, 1e-6);
    expectClose(*result->multiArray("e"), e, 1e-6);
    // Layer norm gets a looser tolerance than the elementwise activations.
    expectClose(*result->multiArray("n"), n, 1e-5);
}

TEST(LargeTensors, BroadcastArithmeticWithShortInnerRunsAcrossCores) {
    // Per-head biases and scalar scales, whose inner runs are shorter than a split's usual piece.
    struct Case {
        const char* op;
        // `out` is the expected output shape, checked against the result and written into the
        // program's type.
        Dims x, y, out;
    } cases[] = {
        {"add", {1, 8, 188, 128}, {8, 1, 128}, {1, 8, 188, 128}},
        {"mul", {1, 8, 140, 37}, {1}, {1, 8, 140, 37}},
        {"add", {2, 1, 300, 5}, {6, 300, 1}, {2, 6, 300, 5}},
        {"mul", {3, 5, 700}, {3, 5, 1}, {3, 5, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + dimsText(c.x) + " " + dimsText(c.y));
        auto x = randomArray(c.x, 11);
        auto y = randomArray(c.y, 12);
        OpRunner runner;
        auto out = runner.run1({{"a", x}, {"b", y}}, "            tensor<fp32, " + dimsText(c.out) + "> y = " + c.op +
                                                         "(x = a, y = b)[name = string(\"y\")];");
        std::vector<double> expected;
        for (std::int64_t i = 0; i < countOf(c.out); ++i) {
            // Each operand is read through broadcastOffset, so the reference needs no per-case
            // loops.
            const double a = data(x)[broadcastOffset(c.x, c.out, i)], b = data(y)[broadcastOffset(c.y, c.out, i)];
            expected.push_back(std::string(c.op) == "add" ? a + b : a * b);
        }
        EXPECT_EQ(out->shape(), c.out);
        expectClose(*out, expected, 1e-6);
    }
}

TEST(LargeTensors, BatchedMatmulSplitIntoBlocksAcrossCores) {
    // Products large enough to be cut into column or row blocks, with tails that are not whole vectors
    // and broadcast batches.
    struct Case {
        // tx and ty become transpose_x and transpose_y, so the stored shapes are the pre-transpose
        // ones.
        Dims x, y;
        bool tx, ty;
    } cases[] = {
        {{1, 2, 100, 64}, {1, 2, 201, 64}, false, true},  // columns of a transposed y, a short tail
        {{3, 1, 70, 33}, {1, 2, 33, 530}, false, false},  // broadcast batches, column blocks
        {{1, 900, 40}, {2, 40, 20}, false, false},        // row blocks
        {{2, 40, 613}, {1, 40, 17}, true, false},         // row blocks of a transposed x
        {{1, 96, 250}, {1, 300, 96}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dimsText(c.x) + " x " + dimsText(c.y) + (c.tx ? " tx" : "") + (c.ty ? " ty" : ""));
        auto x = randomArray(c.x, 21);
        auto y = randomArray(c.y, 22);
        // Rows and columns of each operand as stored, before any transpose.
        const std::int64_t xr = c.x[c.x.size() - 2], xc = c.x.back(), yr = c.y[c.y.size() - 2], yc = c.y.back();
        // m, k and n come from the stored dimensions after applying the flags. Example: x {1, 2,
        // 100, 64} with y {1, 2, 201, 64} and ty gives m = 100, k = 64, n = 201.
        const std::int64_t m = c.tx ? xc : xr, k = c.tx ? xr : xc, n = c.ty ? yr : yc;
        const Dims xb = withoutLast(c.x, 2), yb = withoutLast(c.y, 2);
        Dims batch(std::max(xb.size(), yb.size()));
        // Batch dimensions are right-aligned, with a missing axis counting as 1. Each one is the
        // larger of the pair, which assumes the sizes are equal or one of them is 1. For xb {3, 1}
        // and yb {1, 2} the batch is {3, 2}.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::ptrdiff_t ix =
                static_cast<std::ptrdiff_t>(i + xb.size()) - static_cast<std::ptrdiff_t>(batch.size());
            const std::ptrdiff_t iy =
                static_cast<std::ptrdiff_t>(i + yb.size()) - static_cast<std::ptrdiff_t>(batch.size());
            batch[i] = std::max(ix >= 0 ? xb[static_cast<std::size_t>(ix)] : 1,
                                iy >= 0 ? yb[static_cast<std::size_t>(iy)] : 1);
        }
        Dims outShape = batch;
        outShape.push_back(m);
        outShape.push_back(n);
        OpRunner runner;
        auto out = runner.run1({{"a", x}, {"b", y}},
                               "            tensor<fp32, " + dimsText(outShape) + "> y = matmul(transpose_x = bool(" +
                                   (c.tx ? "true" : "false") + "), transpose_y = bool(" + (c.ty ? "true" : "false") +
                                   "), x = a, y = b)[name = string(\"y\")];");
        std::vector<double> expected;
        for (std::int64_t b = 0; b < countOf(batch); ++b) {
            // Offset of the batch matrix in matrix units, scaled by the stored matrix size xr·xc.
            const float* xm = data(x) + broadcastOffset(xb, batch, b) * xr * xc;
            const float* ym = data(y) + broadcastOffset(yb, batch, b) * yr * yc;
            for (std::int64_t i = 0; i < m; ++i)
                for (std::int64_t j = 0; j < n; ++j) {
                    double sum = 0;
                    for (std::int64_t p = 0; p < k; ++p)
                        sum += static_cast<double>(c.tx ? xm[p * xc + i] : xm[i * xc + p]) *
                               (c.ty ? ym[j * yc + p] : ym[p * yc + j]);
                    expected.push_back(sum);
                }
        }
        EXPECT_EQ(out->shape(), outShape);
        expectClose(*out, expected, 1e-5);
    }
}

TEST(LargeTensors, AttentionInRowBlocksAcrossCores) {
    // Row blocks with a short last block, broadcast heads, and float, bool and column-broadcast masks.
    struct Case {
        Dims q, k, v, mask;
        bool boolMask;
    } cases[] = {
        {{1, 1, 150, 40}, {1, 1, 97, 40}, {1, 1, 97, 24}, {150, 97}, false},
        {{2, 3, 70, 32}, {2, 1, 90, 32}, {1, 3, 90, 16}, {2, 1, 70, 90}, true},
        {{1, 2, 200, 16}, {1, 2, 33, 16}, {1, 2, 33, 8}, {200, 1}, false},
        {{1, 2, 61, 8}, {1, 2, 300, 8}, {1, 2, 300, 8}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dimsText(c.q) + " " + dimsText(c.k) + " " + dimsText(c.v) + " mask " + dimsText(c.mask));
        auto q = randomArray(c.q, 31, 2.0f);
        auto k = randomArray(c.k, 32, 2.0f);
        auto v = randomArray(c.v, 33);
        // An array is made even without a mask so `mask` is always valid. It is only passed and
        // read when c.mask is non-empty.
        auto mask = randomArray(c.mask.empty() ? Dims{1} : c.mask, 34, 3.0f);
        const std::size_t r = c.q.size();
        const std::int64_t L = c.q[r - 2], E = c.q[r - 1], S = c.k[r - 2], Ev = c.v[r - 1];
        Dims batch(r - 2);
        // Each batch axis is the largest of q, k and v, which assumes all three have rank r.
        for (std::size_t i = 0; i + 2 < r; ++i) batch[i] = std::max({c.q[i], c.k[i], c.v[i]});
        Dims outShape = batch;
        outShape.push_back(L);
        outShape.push_back(Ev);
        std::string body;
        std::string maskArgument;
        if (!c.mask.empty()) {
            if (c.boolMask) {
                // The bool mask is computed inside the program as m > 0, matching the `mv > 0`
                // test in the reference.
                body = "            fp32 zero = const()[val = fp32(0)];\n            tensor<bool, " + dimsText(c.mask) +
                       "> keep = greater(x = m, y = zero)[name = string(\"keep\")];\n";
                maskArgument = "attn_mask = keep, ";
            } else {
                maskArgument = "attn_mask = m, ";
            }
        }
        body += "            tensor<fp32, " + dimsText(outShape) + "> y = scaled_dot_product_attention(" +
                maskArgument + "key = k, query = q, value = v)[name = string(\"y\")];";
        std::vector<Input> inputs{{"q", q}, {"k", k}, {"v", v}};
        if (!c.mask.empty()) inputs.push_back({"m", mask});
        OpRunner runner;
        auto out = runner.run1(inputs, body);
        Dims scores = batch;
        scores.push_back(L);
        scores.push_back(S);
        std::vector<double> expected;
        for (std::int64_t b = 0; b < countOf(batch); ++b) {
            const float* qb = data(q) + broadcastOffset(withoutLast(c.q, 2), batch, b) * L * E;
            const float* kb = data(k) + broadcastOffset(withoutLast(c.k, 2), batch, b) * S * E;
            const float* vb = data(v) + broadcastOffset(withoutLast(c.v, 2), batch, b) * S * Ev;
            for (std::int64_t i = 0; i < L; ++i) {
                std::vector<double> w(static_cast<std::size_t>(S));
                // Tracks the row maximum so the softmax below subtracts it before exp, keeping exp
                // from overflowing.
                double top = -INFINITY;
                for (std::int64_t j = 0; j < S; ++j) {
                    double dot = 0;
                    for (std::int64_t e = 0; e < E; ++e) dot += static_cast<double>(qb[i * E + e]) * kb[j * E + e];
                    // Scores are scaled by 1/sqrt(E), the query and key depth.
                    dot /= std::sqrt(static_cast<double>(E));
                    if (!c.mask.empty()) {
                        // (b·L + i)·S + j is the flat index of this score in shape batch + [L, S].
                        // broadcastOffset maps it into the possibly smaller mask.
                        const double mv = data(mask)[broadcastOffset(c.mask, scores, (b * L + i) * S + j)];
                        // A bool mask replaces dropped scores with -infinity so exp gives 0. A
                        // float mask is added to the score.
                        dot = c.boolMask ? (mv > 0 ? dot : -INFINITY) : dot + mv;
                    }
                    w[static_cast<std::size_t>(j)] = dot;
                    top = std::max(top, dot);
                }
                double total = 0;
                // Replaces each score with its exponential in place while summing them, so w holds
                // unnormalized weights.
                for (auto& value : w) total += (value = std::exp(value - top));
                for (std::int64_t e = 0; e < Ev; ++e) {
                    double sum = 0;
                    for (std::int64_t j = 0; j < S; ++j) sum += w[static_cast<std::size_t>(j)] * vb[j * Ev + e];
                    // Dividing by total completes the softmax after the weighted sum over S.
                    expected.push_back(sum / total);
                }
            }
        }
        EXPECT_EQ(out->shape(), outShape);
        expectClose(*out, expected, 1e-5);
    }
}

TEST(LargeTensors, LayoutCopiesAcrossCores) {
    // Transposes that move rows, transposes that move single elements in tiles (tails shorter than a
    // tile, every element size), strided slices and concatenations along the last axis.
    struct Case {
        Dims shape;
        Dims perm;
        MLMultiArrayDataType type;
    } cases[] = {
        {{1, 188, 1024}, {0, 2, 1}, MLMultiArrayDataType::Float32},
        {{1, 256, 19, 16}, {0, 2, 1, 3}, MLMultiArrayDataType::Float32},
        {{3, 37, 45}, {2, 1, 0}, MLMultiArrayDataType::Float32},
        {{5, 7, 3, 33}, {3, 1, 0, 2}, MLMultiArrayDataType::Float16},
        {{2, 130, 70}, {0, 2, 1}, MLMultiArrayDataType::Int32},
        {{1, 300, 2, 100}, {0, 3, 2, 1}, MLMultiArrayDataType::Double},
        {{40, 500}, {1, 0}, MLMultiArrayDataType::Int8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dimsText(c.shape) + " perm " + dimsText(c.perm));
        auto x = std::make_shared<MLMultiArray>(c.shape, c.type);
        // Values run from -50 to 50, which Int8, Int32, Float16 and Double all hold exactly, so
        // every element type can be compared with zero tolerance.
        for (std::int64_t i = 0; i < x->count(); ++i) x->set(i, Number(static_cast<double>(i % 101) - 50));
        Dims outShape;
        // Output axis d has the size of input axis perm[d].
        for (auto p : c.perm) outShape.push_back(c.shape[static_cast<std::size_t>(p)]);
        OpRunner runner;
        const std::string type = typeOf({"x", x});
        // Takes the text between its first seven characters and the first comma of typeOf's result
        // as the element type written into the output's tensor type.
        const std::string element = type.substr(7, type.find(',') - 7);
        auto out =
            runner.run1({{"x", x}}, "            tensor<" + element + ", " + dimsText(outShape) +
                                        "> y = transpose(perm = tensor<int32, [" + std::to_string(c.perm.size()) +
                                        "]>(" + dimsText(c.perm) + "), x = x)[name = string(\"y\")];");
        const auto values = x->floatValues();
        std::vector<double> expected;
        Dims strides(c.shape.size(), 1);
        // Row-major strides of the input. The last axis has stride 1, and each earlier one is the
        // next stride times the next size.
        for (std::size_t i = c.shape.size() - 1; i-- > 0;) strides[i] = strides[i + 1] * c.shape[i + 1];
        for (std::int64_t i = 0; i < countOf(outShape); ++i) {
            std::int64_t rest = i, offset = 0;
            for (std::size_t d = outShape.size(); d-- > 0;) {
                // Output coordinate d steps along input axis perm[d]. For shape {1, 188, 1024} and
                // perm {0, 2, 1}, strides are {192512, 1024, 1}, so output (0, j, i) reads offset
                // j + i·1024.
                offset += rest % outShape[d] * strides[static_cast<std::size_t>(c.perm[d])];
                rest /= outShape[d];
            }
            expected.push_back(values[static_cast<std::size_t>(offset)]);
        }
        EXPECT_EQ(out->shape(), outShape);
        expectClose(*out, expected, 0);
    }

    auto x = randomArray({1, 8, 188, 375}, 41);
    // One value per row, put in front of each row of x by the concat, making the last axis 375 + 1
    // = 376.
    auto zeros = randomArray({1, 8, 188, 1}, 42);
    OpRunner runner;
    auto result = runner.run(
        {{"x", x}, {"z", zeros}},
        "            tensor<fp32, [1, 8, 188, 376]> c = concat(axis = int32(-1), interleave = bool(false), values = "
        "(z, "
        "x))[name = string(\"c\")];\n"
        "            tensor<fp32, [1, 8, 94, 120]> s = slice_by_index(begin = tensor<int32, [4]>([0, 0, 1, 5]), end = "
        "tensor<int32, [4]>([1, 8, 188, 365]), stride = tensor<int32, [4]>([1, 1, 2, 3]), x = x)[name = "
        "string(\"s\")];\n"
        "            tensor<fp32, [1, 8, 187, 375]> t = slice_by_index(begin = tensor<int32, [4]>([0, 0, 1, 0]), end = "
        "tensor<int32, [4]>([1, 8, 188, 375]), x = x)[name = string(\"t\")];",
        "c, s, t");
    std::vector<double> c, s, t;
    for (std::int64_t h = 0; h < 8; ++h)
        for (std::int64_t i = 0; i < 188; ++i) {
            // Each concatenated row is z's single value followed by x's 375.
            c.push_back(data(zeros)[h * 188 + i]);
            for (std::int64_t j = 0; j < 375; ++j) c.push_back(data(x)[(h * 188 + i) * 375 + j]);
        }
    for (std::int64_t h = 0; h < 8; ++h)
        for (std::int64_t i = 1; i < 188; i += 2)
            for (std::int64_t j = 5; j < 365; j += 3) s.push_back(data(x)[(h * 188 + i) * 375 + j]);
    for (std::int64_t h = 0; h < 8; ++h)
        for (std::int64_t i = 1; i < 188; ++i)
            for (std::int64_t j = 0; j < 375; ++j) t.push_back(data(x)[(h * 188 + i) * 375 + j]);
    expectClose(*result->multiArray("c"), c, 0);
    expectClose(*result->multiArray("s"), s, 0);
    expectClose(*result->multiArray("t"), t, 0);
}

// y[co, p] for a 1-D convolution with one input channel per group, from the definition.
std::vector<double> conv1d(const float* x, std::int64_t cin, std::int64_t length, const float* w, std::int64_t cout,
                           std::int64_t k, std::int64_t stride, std::int64_t pad, std::int64_t outLength) {
    std::vector<double> y;
    // groups equals cin, so each input channel feeds cout/cin output channels. For cin 32 and cout
    // 64, outputs 0 and 1 both read input 0.
    const std::int64_t multiplier = cout / cin;
    for (std::int64_t co = 0; co < cout; ++co)
        for (std::int64_t p = 0; p < outLength; ++p) {
            double sum = 0;
            for (std::int64_t j = 0; j < k; ++j) {
                // Input position under tap j. Positions outside [0, length) are skipped, which is
                // zero padding.
                const std::int64_t i = p * stride + j - pad;
                if (i >= 0 && i < length) sum += static_cast<double>(w[co * k + j]) * x[(co / multiplier) * length + i];
            }
            y.push_back(sum);
        }
    return y;
}

TEST(LargeTensors, StridedDepthwiseAndSingleChannelConvolutionsAcrossCores) {
    struct Case {
        std::int64_t cin, cout, length, k, stride, pad;
    } cases[] = {{64, 64, 2001, 5, 2, 2}, {32, 64, 1500, 3, 3, 1}, {1, 48, 3000, 9, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cin << " -> " << c.cout << " stride " << c.stride);
        auto x = randomArray({1, c.cin, c.length}, 5);
        auto w = randomArray({c.cout, 1, c.k}, 6);
        // Output length from the padded length. Example: (2001 + 4 − 5) / 2 + 1 = 1001, and (1500
        // + 2 − 3) / 3 + 1 = 500 with integer division.
        const std::int64_t out = (c.length + 2 * c.pad - c.k) / c.stride + 1;
        std::string wText = "tensor<fp32, [" + std::to_string(c.cout) + ", 1, " + std::to_string(c.k) + "]>([";
        // Weights are written into the program as a constant, so conv sees them through their
        // text.
        for (std::int64_t i = 0; i < w->count(); ++i) wText += (i ? ", " : "") + std::to_string(data(w)[i]);
        wText += "])";
        OpRunner runner;
        auto y = runner.run1(
            {{"x", x}}, "            tensor<fp32, [" + std::to_string(c.cout) + ", 1, " + std::to_string(c.k) +
                            "]> w = const()[val = " + wText + "];\n            tensor<fp32, [1, " +
                            std::to_string(c.cout) + ", " + std::to_string(out) + "]> y = conv(groups = int32(" +
                            std::to_string(c.cin) + "), pad = tensor<int32, [2]>([" + std::to_string(c.pad) + ", " +
                            std::to_string(c.pad) +
                            "]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([" +
                            std::to_string(c.stride) + "]), weight = w, x = x)[name = string(\"y\")];");
        // The weights went through their decimal text: compare against the values the program holds.
        std::vector<float> parsed(static_cast<std::size_t>(w->count()));
        // std::to_string prints six decimal places. Parsing that text back gives the floats the
        // program actually holds, so the reference uses the same rounded weights.
        for (std::size_t i = 0; i < parsed.size(); ++i) parsed[i] = std::stof(std::to_string(data(w)[i]));
        expectClose(*y, conv1d(data(x), c.cin, c.length, parsed.data(), c.cout, c.k, c.stride, c.pad, out), 1e-5);
    }
}

}  // namespace
}  // namespace coreml::test
