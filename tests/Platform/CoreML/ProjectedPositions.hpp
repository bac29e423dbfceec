#pragma once
// The part of a test program that projects constant "positions", as an encoder's relative positions
// are projected: shared by the layout cache's tests and its fuzz target, which check what the cache
// keeps of values computed from constants alone.

#include "Platform/CoreML/Bundle/BundleWriter.hpp"

namespace coreml::test {

// y = x·tᵀ with t = transpose(reshape(pos·Wᵀ)) and r = pos·Wᵀ / 2 as outputs: t and r are computed from
// constants alone (pos [1, 7, 12] and w [12, 12] should be weight-file constants), and their sizes leave
// gaps between them in the block they are kept in. u = reshape(x)·Wᵀ (x [1, 2, 3, 6]) reads W as well,
// in every prediction.
inline void addProjectedPositions(BundleWriter::Function& main, const BundleWriter::Var& x,
                                  const BundleWriter::Var& pos, const BundleWriter::Var& w, mil::DataType type) {
    auto p = main.op("linear", {{"x", pos}, {"weight", w}}, "p");
    auto split = main.op("reshape", {{"shape", BundleWriter::int32s({1, 7, 2, 6})}, {"x", p}}, "split");
    auto t = main.op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1, 3})}, {"x", split}}, "t");
    main.output(main.op("matmul",
                        {{"transpose_x", BundleWriter::boolean(false)},
                         {"transpose_y", BundleWriter::boolean(true)},
                         {"x", x},
                         {"y", t}},
                        "y"));
    main.output(main.op("mul", {{"x", p}, {"y", BundleWriter::scalar(type, 0.5)}}, "r"));
    auto rows = main.op("reshape", {{"shape", BundleWriter::int32s({1, 3, 12})}, {"x", x}}, "rows");
    main.output(main.op("linear", {{"x", rows}, {"weight", w}}, "u"));
}

}  // namespace coreml::test
