// Random sampling: random_normal, random_uniform, random_bernoulli and random_categorical.
//
// The generator is the 64-bit Mersenne Twister (std::mt19937_64, fully specified by the C++
// standard). A seed other than -1 makes every prediction draw the same values; -1 seeds each
// prediction from std::random_device. Uniform numbers are the top 53 bits of one draw scaled to
// [0, 1); normal numbers come from the Box-Muller transform of two uniform numbers. Values can never
// match another runtime's draws; only their distribution does.

#include <cmath>
#include <random>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Each run function builds its own Generator, so no draws carry over between nodes or between
// predictions.
class Generator {
public:
    explicit Generator(std::int64_t seed) {
        if (seed == -1) {
            std::random_device device;
            // Each random_device call returns an unsigned int; two calls are combined to fill the
            // 64-bit seed.
            engine_.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
        } else {
            // Other negative seeds keep their two's-complement bit pattern as the unsigned seed.
            engine_.seed(static_cast<std::uint64_t>(seed));
        }
    }
    // [0, 1)
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }
    double normal() {
        // Subtracting from 1 moves the range to (0, 1], so log never receives 0.
        const double u1 = 1.0 - uniform();  // (0, 1]
        const double u2 = uniform();
        // Only the cosine half of the Box-Muller pair is used, so each normal value consumes two
        // draws.
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::mt19937_64 engine_;
};

Shape requestedShape(const OpContext& ctx) {
    const auto dims = ctx.ints(0);
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) ctx.fail("the shape has too many dimensions");
    Shape shape;
    std::int64_t count = 1;
    for (auto d : dims) {
        if (d < 0) ctx.fail("negative dimension in the shape");
        // The overflow check runs before the multiply, keeping count at most kMaxElements. A zero
        // dimension skips the check and makes the count 0 from then on.
        if (d > 0 && count > kMaxElements / d) ctx.fail("the shape is too large");
        count *= d;
        shape.push(d);
    }
    return shape;
}

DataType parameterType(const OpContext& ctx, int param) {
    // The output type follows the first distribution parameter (mean, low or prob) when it is
    // given; only fp16, fp32 and int32 are accepted.
    if (!ctx.has(param)) return declaredOr(ctx, 0, DataType::fp32);
    const DataType t = ctx.input(param).dataType;
    if (t != DataType::fp16 && t != DataType::fp32 && t != DataType::int32)
        ctx.fail(std::string(ctx.paramName(param)) + " must be fp16, fp32 or int32");
    return t;
}

enum class Distribution { normal, uniform, bernoulli };

// random_normal(shape, mean, stddev, seed), random_uniform(shape, low, high, seed),
// random_bernoulli(shape, prob, seed)
template <Distribution D>
void inferRandom(OpContext& ctx) {
    ctx.setOutput(0, parameterType(ctx, 1), requestedShape(ctx));
}

template <Distribution D>
void runRandom(OpContext& ctx) {
    Tensor& out = ctx.output();
    // The seed sits at index 3 for normal and uniform and at index 2 for bernoulli, matching the
    // registration lists.
    const int seedParam = D == Distribution::bernoulli ? 2 : 3;
    Generator generator(ctx.intScalar(seedParam, -1));
    // Every distribution writes through floatOutput, whatever the output type, and commits once at
    // the end.
    float* o = floatOutput(ctx, out);
    const std::int64_t n = out.count();
    if constexpr (D == Distribution::normal) {
        const double mean = ctx.floatScalar(1, 0.0), stddev = ctx.floatScalar(2, 1.0);
        for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(mean + stddev * generator.normal());
    } else if constexpr (D == Distribution::uniform) {
        const double low = ctx.floatScalar(1, 0.0), high = ctx.floatScalar(2, 1.0);
        // Low 2, high 6 and a draw of 0.25 give 2 + 4·0.25 = 3.
        for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(low + (high - low) * generator.uniform());
    } else {
        const double prob = ctx.floatScalar(1, 0.5);
        // Since uniform never reaches 1, prob 0 always gives 0, and prob 1 or more always gives 1.
        for (std::int64_t i = 0; i < n; ++i) o[i] = generator.uniform() < prob ? 1.0f : 0.0f;
    }
    commitFloatOutput(o, out);
}

// random_categorical(x, mode = "logits", size = 1, seed = -1): x [..., C]; output [..., size] holds
// sampled class indices in x's element type.
enum { kCx, kCMode, kCSize, kCSeed };

void inferCategorical(OpContext& ctx) {
    requireTypes(ctx, kCx, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(kCx);
    // With a rank-0 input or an empty class axis there is nothing to sample from.
    if (x.shape.rank == 0 || x.shape.dims[x.shape.rank - 1] == 0) ctx.fail("x needs a non-empty class axis");
    const std::string mode = ctx.string(kCMode, "logits");
    if (mode != "logits" && mode != "probs") ctx.fail("mode must be \"logits\" or \"probs\"");
    const std::int64_t size = ctx.intScalar(kCSize, 1);
    // A size of 0 is allowed and gives an empty output.
    if (size < 0 || size > kMaxElements) ctx.fail("invalid size");
    Shape out = x.shape;
    // The class axis is replaced by size, so each row yields size samples.
    out.dims[out.rank - 1] = size;
    ctx.setOutput(0, x.dataType, out);
}

void runCategorical(OpContext& ctx) {
    const Tensor& x = ctx.input(kCx);
    Tensor& out = ctx.output();
    const bool logits = ctx.string(kCMode, "logits") == "logits";
    const std::int64_t classes = x.shape.dims[x.shape.rank - 1], size = out.shape.dims[out.shape.rank - 1];
    // classes is nonzero, as checked at inference, so each row is one distribution.
    const std::int64_t rows = x.count() / classes;
    Generator generator(ctx.intScalar(kCSeed, -1));
    const float* in = ctx.floatData(kCx);
    float* o = floatOutput(ctx, out);
    // One cumulative buffer is reused for every row.
    auto* cumulative = ctx.scratchArray<double>(static_cast<std::size_t>(classes));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = in + r * classes;
        double maximum = -INFINITY;
        // Subtracting the row maximum keeps exp from overflowing; the weights stay proportional to
        // the softmax without being normalised.
        if (logits)
            for (std::int64_t c = 0; c < classes; ++c) maximum = std::max(maximum, static_cast<double>(row[c]));
        double total = 0;
        for (std::int64_t c = 0; c < classes; ++c) {
            const double w =
                logits ? std::exp(static_cast<double>(row[c]) - maximum) : std::max(0.0, static_cast<double>(row[c]));
            total += std::isfinite(w) ? w : 0.0;
            cumulative[c] = total;
        }
        for (std::int64_t s = 0; s < size; ++s) {
            // With cumulative weights 1, 3, 4 and a draw of 0.5, the target is 2; class 0 is
            // passed because 1 ≤ 2, and class 1 is chosen because 3 > 2.
            const double target = generator.uniform() * total;
            std::int64_t chosen = 0;
            while (chosen < classes - 1 && cumulative[chosen] <= target) ++chosen;
            // Class indices are stored as float values in x's element type.
            o[r * size + s] = static_cast<float>(chosen);
        }
    }
    commitFloatOutput(o, out);
}

}  // namespace

void registerRandomOps(OpRegistry& r) {
    r.add({"random_normal",
           {required("shape"), constant("mean"), constant("stddev"), constant("seed")},
           nullptr,
           inferRandom<Distribution::normal>,
           runRandom<Distribution::normal>,
           kShapeFromValues});
    r.add({"random_uniform",
           {required("shape"), constant("low"), constant("high"), constant("seed")},
           nullptr,
           inferRandom<Distribution::uniform>,
           runRandom<Distribution::uniform>,
           kShapeFromValues});
    r.add({"random_bernoulli",
           {required("shape"), constant("prob"), constant("seed")},
           nullptr,
           inferRandom<Distribution::bernoulli>,
           runRandom<Distribution::bernoulli>,
           kShapeFromValues});
    r.add({"random_categorical",
           {required("x"), constant("mode"), constant("size"), constant("seed")},
           nullptr,
           inferCategorical,
           runCategorical});
}

}  // namespace coreml::exec::ops
