// Scattering: scatter, scatter_along_axis and scatter_nd with the modes update (assign; the last of
// duplicate indices wins), add, sub, mul, div, max and min (duplicates accumulate in index order).
// Indices are checked: negative ones count from the end of the axis, and any other index outside the
// tensor fails the prediction with an error naming the operation. Integer division by zero gives 0.

#include <cstring>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// The mode is chosen at run time and then turned into a template argument by dispatch, so every
// scatter loop is compiled once per mode with its combine step inlined.
enum class Mode { update, add, sub, mul, div, max, min };

// Maps the mode string, "add" when the parameter is absent, to a Mode. Any other string fails the
// context. Inference calls this only to reject bad modes before any kernel runs.
Mode scatterMode(const OpContext& ctx, int param) {
    const std::string mode = ctx.string(param, "add");
    if (mode == "update") return Mode::update;
    if (mode == "add") return Mode::add;
    if (mode == "sub") return Mode::sub;
    if (mode == "mul") return Mode::mul;
    if (mode == "div") return Mode::div;
    if (mode == "max") return Mode::max;
    if (mode == "min") return Mode::min;
    ctx.fail("unknown scatter mode '" + mode + "'");
}

// Gives the new value of one element. In update mode the current value is ignored, so among
// duplicate indices the last update written wins. Every other mode computes in the type returned
// by runtime::widen and converts the result back to T.
template <Mode M, typename T>
inline T combine(T current, T update) {
    if constexpr (M == Mode::update) {
        return update;
    } else {
        // Widening first means narrow types such as int8 are combined at a wider precision, so the
        // product or sum is exact before it is reduced to T.
        const auto a = runtime::widen(current), b = runtime::widen(update);
        using W = std::remove_const_t<decltype(a)>;
        W r;
        if constexpr (M == Mode::add)
            r = a + b;
        else if constexpr (M == Mode::sub)
            r = a - b;
        else if constexpr (M == Mode::mul)
            r = a * b;
        else if constexpr (M == Mode::div) {
            // An integer divisor of 0 yields 0 instead of trapping: current 7 with update 0 gives
            // 0. Floating division keeps its IEEE result, which may be an infinity or a NaN.
            if constexpr (std::is_integral_v<W>)
                r = b == 0 ? 0 : a / b;
            else
                r = a / b;
        } else if constexpr (M == Mode::max)
            r = a > b ? a : b;
        else
            r = a < b ? a : b;
        // Bool and floating results go back through runtime::narrow. Integer results are cast
        // through the unsigned type so that overflow wraps: int8 100 + 100 is 200 wide, 200
        // unsigned, then -56.
        if constexpr (runtime::isBool<T> || runtime::isFloating<T>)
            return runtime::narrow<T>(r);
        else
            return static_cast<T>(static_cast<std::make_unsigned_t<T>>(r));  // integers wrap around
    }
}

// Applies `count` updates to contiguous destination elements.
template <Mode M, typename T>
void applyRun(T* destination, const T* updates, std::int64_t count) {
    // Elements are combined one after another, so each destination element sees the updates in the
    // order given.
    for (std::int64_t i = 0; i < count; ++i) destination[i] = combine<M>(destination[i], updates[i]);
}

// Calls body(TypeTag, ModeTag) with the data type and mode as compile-time values.
template <typename Body>
void dispatch(const OpContext& ctx, DataType type, Mode mode, Body&& body) {
    // dispatchType supplies the element type T as a tag. The switch then instantiates body once
    // for each of the seven modes, so the mode never has to be tested inside the inner loops.
    const bool known = runtime::dispatchType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        switch (mode) {
            case Mode::update:
                body.template operator()<Mode::update, T>();
                break;
            case Mode::add:
                body.template operator()<Mode::add, T>();
                break;
            case Mode::sub:
                body.template operator()<Mode::sub, T>();
                break;
            case Mode::mul:
                body.template operator()<Mode::mul, T>();
                break;
            case Mode::div:
                body.template operator()<Mode::div, T>();
                break;
            case Mode::max:
                body.template operator()<Mode::max, T>();
                break;
            case Mode::min:
                body.template operator()<Mode::min, T>();
                break;
        }
    });
    // This is reached only when dispatchType reports that it has no case for the runtime element
    // type.
    if (!known) ctx.fail("unsupported element type " + std::string(mil::dataTypeName(type)));
}

// Counts negative indices from the end of the axis. With length 5, -1 becomes 4 and -5 becomes 0,
// while -6 and 5 fail. The error message quotes the index as the caller gave it.
std::int64_t checkedIndex(const OpContext& ctx, std::int64_t index, std::int64_t length) {
    const std::int64_t wrapped = index < 0 ? index + length : index;
    if (wrapped < 0 || wrapped >= length)
        ctx.fail("index " + std::to_string(index) + " is out of range for an axis of size " + std::to_string(length));
    return wrapped;
}

// Only integer index types are accepted here. Each kernel converts the indices to int64 through
// dataAs before using them.
void requireIndices(const OpContext& ctx, int param) {
    requireTypes(
        ctx, param,
        {DataType::int32, DataType::int16, DataType::uint16, DataType::int8, DataType::uint8, DataType::int64});
}

// These are the element types allowed for data. Updates of any type are converted to the data's
// type in begin.
void requireData(const OpContext& ctx) {
    requireTypes(ctx, 0,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::uint8, DataType::int16,
                  DataType::uint16, DataType::boolean});
}

// Common start: out = data, updates converted to the data's type.
const void* begin(OpContext& ctx, int updatesParam) {
    // Must run before any element is combined, because every mode except update reads the current
    // output value.
    const Tensor& data = ctx.input(0);
    Tensor& out = ctx.output();
    // When the output shares the input's buffer the copy is skipped, because the data is already
    // in place.
    if (out.data != data.data) std::memcpy(out.data, data.data, out.byteSize());
    // The converted updates have the data's element type, which is what lets each kernel read them
    // as the same T.
    return dataAs(ctx, updatesParam, data.dataType);
}

// ---- scatter(data, indices, updates, axis = 0, mode = "add")
enum { kSData, kSIndices, kSUpdates, kSAxis, kSMode };

// Each index selects one position on the axis. The updates therefore have the data's shape with
// the axis dimension replaced by the number of indices: data [4,3,5], axis 1 and 2 indices need
// updates [4,2,5].
void inferScatter(OpContext& ctx) {
    requireData(ctx);
    requireIndices(ctx, kSIndices);
    const Tensor& data = ctx.input(kSData);
    const Tensor& indices = ctx.input(kSIndices);
    const Tensor& updates = ctx.input(kSUpdates);
    if (data.shape.rank == 0) ctx.fail("data must have at least one dimension");
    if (indices.shape.rank != 1) ctx.fail("indices must be one-dimensional, got " + indices.shape.text());
    // The axis defaults to 0. ctx.axis turns it into a position in 0..rank-1.
    const int axis = ctx.axis(ctx.intScalar(kSAxis, 0), data.shape.rank, kSAxis);
    Shape expected = data.shape;
    expected.dims[axis] = indices.shape.dims[0];
    if (!(updates.shape == expected))
        ctx.fail("updates have shape " + updates.shape.text() + ", " + expected.text() + " is needed");
    // Called only so that an unknown mode fails during inference.
    scatterMode(ctx, kSMode);
    ctx.setOutput(0, data.dataType, data.shape);
}

// Views data as outer × length × inner. The update slab (a, i), inner elements long, is combined
// into the data row (a, checked[i]).
void runScatter(OpContext& ctx) {
    const Tensor& data = ctx.input(kSData);
    const Tensor& indicesTensor = ctx.input(kSIndices);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(kSAxis, 0), data.shape.rank, kSAxis);
    const Mode mode = scatterMode(ctx, kSMode);
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kSIndices, DataType::int64));
    const void* updates = begin(ctx, kSUpdates);
    // For data [4,3,5] on axis 1 this gives outer 4, length 3 and inner 5.
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= data.shape.dims[i];
    for (int i = axis + 1; i < data.shape.rank; ++i) inner *= data.shape.dims[i];
    const std::int64_t length = data.shape.dims[axis], count = indicesTensor.count();
    // Every index is checked before anything is written.
    auto* checked = ctx.scratchArray<std::int64_t>(static_cast<std::size_t>(count));
    // Every index is checked into scratch memory first. Out already holds the data copy, but
    // nothing is combined into it if any index fails.
    for (std::int64_t i = 0; i < count; ++i) checked[i] = checkedIndex(ctx, indices[i], length);
    dispatch(ctx, data.dataType, mode, [&]<Mode M, typename T>() {
        T* o = out.as<T>();
        const T* u = static_cast<const T*>(updates);
        // a is the outer loop and i the inner one, so duplicate indices within each outer row are
        // applied in index order.
        for (std::int64_t a = 0; a < outer; ++a)
            for (std::int64_t i = 0; i < count; ++i)
                applyRun<M>(o + (a * length + checked[i]) * inner, u + (a * count + i) * inner, inner);
    });
}

// ---- scatter_along_axis(data, indices, updates, axis = 0, mode = "add")
void inferScatterAlongAxis(OpContext& ctx) {
    requireData(ctx);
    requireIndices(ctx, kSIndices);
    const Tensor& data = ctx.input(kSData);
    const Tensor& indices = ctx.input(kSIndices);
    const Tensor& updates = ctx.input(kSUpdates);
    if (data.shape.rank == 0) ctx.fail("data must have at least one dimension");
    // The axis parameter shares scatter's position and default of 0.
    const int axis = ctx.axis(ctx.intScalar(kSAxis, 0), data.shape.rank, kSAxis);
    if (indices.shape.rank != data.shape.rank)
        ctx.fail("indices " + indices.shape.text() + " must have the rank of data " + data.shape.text());
    // There is one update for each element of indices, and the two are read at the same flat
    // position.
    if (!(updates.shape == indices.shape))
        ctx.fail("updates " + updates.shape.text() + " must have the shape of indices " + indices.shape.text());
    // Off the axis, indices may be smaller than data but never larger, so their coordinates stay
    // inside data. On the axis any size is allowed, because the index values themselves are
    // checked at run time. Data [3,4] on axis 0 accepts indices [5,2].
    for (int i = 0; i < data.shape.rank; ++i)
        if (i != axis && indices.shape.dims[i] > data.shape.dims[i])
            ctx.fail("indices " + indices.shape.text() + " exceed data " + data.shape.text() + " on axis " +
                     std::to_string(i));
    scatterMode(ctx, kSMode);
    ctx.setOutput(0, data.dataType, data.shape);
}

// An index element at coordinates c targets the data element with the same coordinates, except on
// the axis, where the index value replaces the coordinate.
void runScatterAlongAxis(OpContext& ctx) {
    const Tensor& data = ctx.input(kSData);
    const Tensor& indicesTensor = ctx.input(kSIndices);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(kSAxis, 0), data.shape.rank, kSAxis);
    const Mode mode = scatterMode(ctx, kSMode);
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kSIndices, DataType::int64));
    const void* updates = begin(ctx, kSUpdates);
    std::int64_t dStrides[kMaxRank], iStrides[kMaxRank];
    // The two sets of strides differ whenever indices are smaller than data on some axis.
    contiguousStrides(data.shape, dStrides);
    contiguousStrides(indicesTensor.shape, iStrides);
    const std::int64_t count = indicesTensor.count();
    auto* offsets = ctx.scratchArray<std::int64_t>(static_cast<std::size_t>(count));
    // Every destination offset is computed, and its index checked, before anything is written.
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t rest = i, offset = 0;
        for (int d = 0; d < data.shape.rank; ++d) {
            // Peels the coordinates of flat position i off with the indices' strides. For indices
            // [2,3], with strides [3,1], i = 4 gives c0 = 1, then c1 = 1.
            const std::int64_t c = rest / iStrides[d];
            rest -= c * iStrides[d];
            // Continuing that example with data [3,4], strides [4,1], axis 0 and index value 2,
            // the offset is 2·4 + 1·1 = 9.
            offset += (d == axis ? checkedIndex(ctx, indices[i], data.shape.dims[axis]) : c) * dStrides[d];
        }
        offsets[i] = offset;
    }
    dispatch(ctx, data.dataType, mode, [&]<Mode M, typename T>() {
        T* o = out.as<T>();
        const T* u = static_cast<const T*>(updates);
        // Elements are combined one at a time in flat index order, so duplicate targets accumulate
        // and update mode keeps the last one.
        for (std::int64_t i = 0; i < count; ++i) o[offsets[i]] = combine<M>(o[offsets[i]], u[i]);
    });
}

// ---- scatter_nd(data, indices, updates, mode = "add")
enum { kNData, kNIndices, kNUpdates, kNMode };

// The last dimension m of indices is the length of each index vector, which addresses the first m
// dimensions of data. Updates have the indices' leading dimensions followed by the data dimensions
// from m on: data [4,5,6] with indices [3,2] needs updates [3,6].
void inferScatterNd(OpContext& ctx) {
    requireData(ctx);
    requireIndices(ctx, kNIndices);
    const Tensor& data = ctx.input(kNData);
    const Tensor& indices = ctx.input(kNIndices);
    const Tensor& updates = ctx.input(kNUpdates);
    // A scalar would give no last dimension to read m from.
    if (indices.shape.rank == 0) ctx.fail("indices must have at least one dimension");
    const std::int64_t m = indices.shape.dims[indices.shape.rank - 1];
    // m ranges from 1 to the data rank. A vector as long as the rank addresses single elements.
    if (m < 1 || m > data.shape.rank)
        ctx.fail("index vectors of " + std::to_string(m) + " entries do not fit data " + data.shape.text());
    Shape expected;
    for (int i = 0; i < indices.shape.rank - 1; ++i) expected.push(indices.shape.dims[i]);
    for (int i = static_cast<int>(m); i < data.shape.rank; ++i) expected.push(data.shape.dims[i]);
    if (!(updates.shape == expected))
        ctx.fail("updates have shape " + updates.shape.text() + ", " + expected.text() + " is needed");
    scatterMode(ctx, kNMode);
    ctx.setOutput(0, data.dataType, data.shape);
}

void runScatterNd(OpContext& ctx) {
    const Tensor& data = ctx.input(kNData);
    const Tensor& indicesTensor = ctx.input(kNIndices);
    Tensor& out = ctx.output();
    const Mode mode = scatterMode(ctx, kNMode);
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kNIndices, DataType::int64));
    const void* updates = begin(ctx, kNUpdates);
    // Inference has already ensured that m is between 1 and the data rank.
    const int m = static_cast<int>(indicesTensor.shape.dims[indicesTensor.shape.rank - 1]);
    std::int64_t dStrides[kMaxRank];
    contiguousStrides(data.shape, dStrides);
    std::int64_t slice = 1;
    // slice counts the elements one vector addresses, the product of the trailing dimensions. It
    // is 1 when m equals the rank.
    for (int i = m; i < data.shape.rank; ++i) slice *= data.shape.dims[i];
    // Each m consecutive index values form one vector, so 6 values with m = 2 give 3 vectors.
    const std::int64_t vectors = m == 0 ? 0 : indicesTensor.count() / m;
    auto* offsets = ctx.scratchArray<std::int64_t>(static_cast<std::size_t>(vectors));
    for (std::int64_t v = 0; v < vectors; ++v) {
        std::int64_t offset = 0;
        // For data [4,5,6], with strides [30,6,1], the vector (2, -1) maps to 2·30 + 4·6 = 84.
        for (int k = 0; k < m; ++k) offset += checkedIndex(ctx, indices[v * m + k], data.shape.dims[k]) * dStrides[k];
        offsets[v] = offset;
    }
    dispatch(ctx, data.dataType, mode, [&]<Mode M, typename T>() {
        T* o = out.as<T>();
        const T* u = static_cast<const T*>(updates);
        // The addressed elements are contiguous in data, so each vector's slice is combined as one
        // run. The updates are consumed sequentially, slice elements per vector.
        for (std::int64_t v = 0; v < vectors; ++v) applyRun<M>(o + offsets[v], u + v * slice, slice);
    });
}

}  // namespace

// scatter and scatter_along_axis share one parameter list, which is why both use the kS positions.
// scatter_nd has no axis, so its mode sits one position earlier, matching the kN positions.
void registerScatterOps(OpRegistry& r) {
    const std::vector<ParamSpec> params = {required("data"), required("indices"), required("updates"),
                                           constant("axis"), constant("mode"),    constant("validate_indices")};
    r.add({"scatter", params, nullptr, inferScatter, runScatter});
    r.add({"scatter_along_axis", params, nullptr, inferScatterAlongAxis, runScatterAlongAxis});
    r.add({"scatter_nd",
           {required("data"), required("indices"), required("updates"), constant("mode"), constant("validate_indices")},
           nullptr,
           inferScatterNd,
           runScatterNd});
}

}  // namespace coreml::exec::ops
