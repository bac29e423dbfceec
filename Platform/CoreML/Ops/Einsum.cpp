// einsum over two operands: any equation of single letters (one per axis, no repeats within an
// operand), with or without "->" (without it the output letters are those used once, in alphabetical
// order), size-1 axes broadcasting against the other operand. Letters missing from the output are
// summed. The product runs as a batched matrix product through CBLAS in single precision:
// batch letters (in both operands and the output), row letters (first operand and output), column
// letters (second operand and output) and summed letters.

#include <cblas.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// parseEquation turns the equation string into one letter string per term, and plan checks those
// letters against the operand shapes, fixes each letter's size and sorts the output letters into
// batch, row and column roles. inferEinsum and runEinsum both call the two in the same order, so
// the output shape set at inference is the one rebuilt at run time. runEinsum then has
// gatherOperand lay each operand out densely in role order and runs one CBLAS product per batch
// into a scratch result. It finally copies that result into the output's letter order, and
// floatOutput and commitFloatOutput bracket the write.
struct Equation {
    std::string a, b, out;
};

Equation parseEquation(const OpContext& ctx) {
    // Spaces are dropped first, so ' ij , jk -> ik ' parses like 'ij,jk->ik'; the cleaned text is
    // also what the error messages quote.
    std::string text;
    for (char c : ctx.string(1, "")) {
        if (c != ' ') text += c;
    }
    const auto comma = text.find(',');
    const auto arrow = text.find("->");
    // Exactly one comma is allowed, and an arrow must come after it, so 'ij->k,l' fails here.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos ||
        (arrow != std::string::npos && arrow < comma))
        ctx.fail("the equation '" + text + "' must have exactly two operands");
    Equation e;
    e.a = text.substr(0, comma);
    // Without an arrow the second term runs to the end of the text.
    e.b = arrow == std::string::npos ? text.substr(comma + 1) : text.substr(comma + 1, arrow - comma - 1);
    if (arrow != std::string::npos) {
        e.out = text.substr(arrow + 2);
    } else {
        // Counts each character over both terms and keeps those seen once, in character-code
        // order, so capitals come before small letters: for 'ij,jk' the counts are i 1, j 2 and k
        // 1, which gives 'ik'. The mask with 127 keeps the table index in range before the letters
        // are validated below.
        std::array<int, 128> uses{};
        for (char c : e.a + e.b) uses[static_cast<unsigned char>(c) & 127]++;
        for (int c = 0; c < 128; ++c)
            if (uses[static_cast<std::size_t>(c)] == 1) e.out += static_cast<char>(c);
    }
    // The output is validated too, so a letter repeated in an explicit output fails just like one
    // repeated in an operand.
    for (const std::string* part : {&e.a, &e.b, &e.out}) {
        for (std::size_t i = 0; i < part->size(); ++i) {
            const char c = (*part)[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                ctx.fail("the equation '" + text + "' has '" + std::string(1, c) + "'; only letters are supported");
            if (part->find(c, i + 1) != std::string::npos)
                ctx.fail("the equation '" + text + "' repeats '" + std::string(1, c) + "' within one term");
        }
    }
    // Each output letter needs an operand to take its size from in plan.
    for (char c : e.out)
        if (e.a.find(c) == std::string::npos && e.b.find(c) == std::string::npos)
            ctx.fail("the output letter '" + std::string(1, c) + "' appears in no operand");
    return e;
}

struct Plan {
    // Letters by role, with their sizes.
    std::string batch, rows, cols, summed;
    // Indexed by character code; letters absent from the equation keep 0.
    std::int64_t size[128] = {};
    // The output shape, with sizes in e.out order.
    Shape out;
};

Plan plan(const OpContext& ctx, const Equation& e, const Shape& a, const Shape& b) {
    // Each term must name every axis of its operand, so 'ij' needs a rank-2 operand.
    if (static_cast<int>(e.a.size()) != a.rank || static_cast<int>(e.b.size()) != b.rank)
        ctx.fail("the equation's terms do not match the operand ranks " + a.text() + " and " + b.text());
    Plan p;
    bool seen[128] = {};
    // The first size seen is kept unless it is 1, in which case a later size replaces it. A later
    // 1 is accepted without change, and two different sizes other than 1 fail: size 1 in a and 4
    // in b gives 4, while 3 against 4 fails.
    auto note = [&](char c, std::int64_t d) {
        auto& s = p.size[static_cast<unsigned char>(c)];
        if (!seen[static_cast<unsigned char>(c)] || s == 1)
            s = d;
        else if (d != 1 && d != s)
            ctx.fail("letter '" + std::string(1, c) + "' has sizes " + std::to_string(s) + " and " + std::to_string(d));
        seen[static_cast<unsigned char>(c)] = true;
    };
    for (std::size_t i = 0; i < e.a.size(); ++i) note(e.a[i], a.dims[i]);
    for (std::size_t i = 0; i < e.b.size(); ++i) note(e.b[i], b.dims[i]);
    for (char c : e.out) {
        // The role depends only on which operands hold the letter: both gives batch, only the
        // first gives rows and only the second gives columns. Each role keeps the output's letter
        // order.
        const bool inA = e.a.find(c) != std::string::npos, inB = e.b.find(c) != std::string::npos;
        (inA && inB ? p.batch : inA ? p.rows : p.cols) += c;
        p.out.push(p.size[static_cast<unsigned char>(c)]);
    }
    // Summed letters are listed once each, in order of first appearance in a and then in b. A
    // summed letter found in only one operand is still summed, with the other operand repeated
    // along it.
    for (char c : e.a + e.b)
        if (e.out.find(c) == std::string::npos && p.summed.find(c) == std::string::npos) p.summed += c;
    return p;
}

void inferEinsum(OpContext& ctx) {
    // The values tuple must bind exactly two tensors, each fp16 or fp32.
    if (ctx.bindings(0) != 2) ctx.fail("einsum takes exactly two values");
    for (std::size_t i = 0; i < 2; ++i) {
        const DataType t = ctx.input(0, i).dataType;
        if (t != DataType::fp16 && t != DataType::fp32) ctx.fail("einsum operands must be fp16 or fp32");
    }
    const Equation e = parseEquation(ctx);
    const Plan p = plan(ctx, e, ctx.input(0, 0).shape, ctx.input(0, 1).shape);
    // The output takes the first operand's type, even when the second operand's type differs.
    ctx.setOutput(0, ctx.input(0, 0).dataType, p.out);
}

// Copies operand `t` (letters `term`) into a dense buffer laid out by `layout`, repeating it along
// letters it lacks or has with size 1.
void gatherOperand(const float* data, const Shape& shape, const std::string& term, const std::string& layout,
                   const Plan& p, float* destination) {
    // Layout dims come from the plan's sizes, not the operand's own, so a source stride of 0 is
    // what stretches an absent or size-1 axis to the full size.
    std::int64_t strides[kMaxRank];
    contiguousStrides(shape, strides);
    std::vector<std::int64_t> dims, source, dense(layout.size());
    for (char c : layout) {
        const auto at = term.find(c);
        const std::int64_t size = p.size[static_cast<unsigned char>(c)];
        dims.push_back(size);
        source.push_back(at == std::string::npos || shape.dims[at] == 1 ? 0 : strides[at]);
    }
    std::int64_t s = 1;
    // Destination strides are row-major over the layout: sizes (2,3,4) give (12,4,1), and s ends
    // as the total count, 24.
    for (std::size_t i = layout.size(); i-- > 0;) {
        dense[i] = s;
        s *= dims[i];
    }
    // A zero-size letter leaves nothing to copy.
    if (s == 0) return;
    runtime::copyStrided(DataType::fp32, data, source.data(), DataType::fp32, destination, dense.data(), dims.data(),
                         dims.size());
}

std::int64_t product(const Plan& p, const std::string& letters) {
    // An empty letter set gives 1, so an equation without batch letters still runs one product.
    std::int64_t n = 1;
    for (char c : letters) n *= p.size[static_cast<unsigned char>(c)];
    return n;
}

void runEinsum(OpContext& ctx) {
    const Equation e = parseEquation(ctx);
    const Tensor& a = ctx.input(0, 0);
    const Tensor& b = ctx.input(0, 1);
    Tensor& out = ctx.output();
    const Plan p = plan(ctx, e, a.shape, b.shape);
    // Each batch is an m-by-k times k-by-n product. For 'bij,bjk->bik' with b 2, i 3, j 4 and k 5,
    // this gives batches 2, m 3, k 4 and n 5, and the three scratch arrays hold 24, 40 and 30
    // floats.
    const std::int64_t batches = product(p, p.batch), m = product(p, p.rows), n = product(p, p.cols),
                       k = product(p, p.summed);
    const float* da = ctx.floatData(0, 0);
    const float* db = ctx.floatData(0, 1);
    auto* left = ctx.scratchArray<float>(static_cast<std::size_t>(batches * m * k));
    auto* right = ctx.scratchArray<float>(static_cast<std::size_t>(batches * k * n));
    auto* result = ctx.scratchArray<float>(static_cast<std::size_t>(batches * m * n));
    // The left operand is laid out batch, rows, summed and the right one batch, summed, cols. Each
    // batch slice is therefore a row-major matrix with leading dimension k on the left and n on
    // the right.
    gatherOperand(da, a.shape, e.a, p.batch + p.rows + p.summed, p, left);
    gatherOperand(db, b.shape, e.b, p.batch + p.summed + p.cols, p, right);
    // With nothing to sum, every value is the empty sum 0. With m or n of 0 the result is empty
    // and the products are skipped.
    if (k == 0)
        std::fill(result, result + batches * m * n, 0.0f);
    else if (m > 0 && n > 0)
        for (std::int64_t i = 0; i < batches; ++i)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                        static_cast<int>(k), 1.0f, left + i * m * k, static_cast<int>(k), right + i * k * n,
                        static_cast<int>(n), 0.0f, result + i * m * n, static_cast<int>(n));
    // From (batch, rows, cols) order to the output's letter order.
    const std::string computed = p.batch + p.rows + p.cols;
    // Dense strides of the result in batch, rows, cols order, built right to left like the layout
    // strides.
    std::vector<std::int64_t> computedStrides(computed.size());
    std::int64_t s = 1;
    for (std::size_t i = computed.size(); i-- > 0;) {
        computedStrides[i] = s;
        s *= p.size[static_cast<unsigned char>(computed[i])];
    }
    float* o = floatOutput(ctx, out);
    if (out.shape.rank == 0) {
        // A rank-0 output means every letter is summed, so batches, m and n are all 1 and the
        // single value sits in result[0].
        o[0] = result[0];
    } else if (out.count() > 0) {
        std::vector<std::int64_t> source, destination(static_cast<std::size_t>(out.shape.rank));
        // Each output letter reads with its stride in computed order, which permutes the result.
        // For 'ij,jk->ki' with i 3 and k 5, computed is 'ik' with strides 5 and 1, so the source
        // strides become 1 and 5.
        for (char c : e.out) source.push_back(computedStrides[computed.find(c)]);
        contiguousStrides(out.shape, destination.data());
        runtime::copyStrided(DataType::fp32, result, source.data(), DataType::fp32, o, destination.data(),
                             out.shape.dims, static_cast<std::size_t>(out.shape.rank));
    }
    // Called on every path once o is written, the empty output included.
    commitFloatOutput(o, out);
}

}  // namespace

void registerEinsumOps(OpRegistry& r) {
    r.add({"einsum", {requiredTuple("values"), requiredConstant("equation")}, nullptr, inferEinsum, runEinsum});
}

}  // namespace coreml::exec::ops
