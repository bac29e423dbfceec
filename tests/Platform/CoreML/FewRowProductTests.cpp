// Few-row products on weight panels (Compute/FewRowPanels.hpp) and the fixed-split jobs they run on:
// exact single-precision results at the edges of the layout (one row and the most rows the path takes,
// column counts that leave a partial panel, the last column, fp16 and fp32 weights), the same bits
// whichever thread computes a slice or in which direction, each output the documented sum of its
// slice's kernel blocks however many slices the thread count cuts, and lstm steps fused on the gate
// panels against a double-precision reference, also from several threads at once.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/FewRowPanels.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using compute::FewRowPanels;
using compute::LinearWeights;

std::vector<float> uniformFloats(std::size_t count, unsigned seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(count);
    for (auto& x : v) x = uniform(random);
    return v;
}

// Weights as fp16 bits, and the same values widened (exactly) to fp32.
struct HalfWeights {
    std::vector<std::uint16_t> bits;
    std::vector<float> widened;
};

HalfWeights halfOf(const std::vector<float>& w) {
    HalfWeights h;
    for (float v : w) {
        h.bits.push_back(floatToHalf(v));
        h.widened.push_back(halfToFloat(h.bits.back()));
    }
    return h;
}

// A copy of `count` elements that ends where a page no one may read begins: a read past its last
// element faults instead of meeting whatever the heap holds there.
template <typename T>
class EndingAtAGuardPage {
public:
    EndingAtAGuardPage(const T* values, std::size_t count) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        bytes_ = (count * sizeof(T) + page - 1) / page * page + page;
        void* mapped = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::runtime_error("no memory for a guarded copy");
        base_ = static_cast<unsigned char*>(mapped);
        unsigned char* guard = base_ + bytes_ - page;
        if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("no guard page");
        data_ = reinterpret_cast<T*>(guard) - count;
        std::memcpy(data_, values, count * sizeof(T));
    }
    ~EndingAtAGuardPage() { ::munmap(base_, bytes_); }
    EndingAtAGuardPage(const EndingAtAGuardPage&) = delete;
    EndingAtAGuardPage& operator=(const EndingAtAGuardPage&) = delete;
    const T* data() const noexcept { return data_; }

private:
    unsigned char* base_ = nullptr;
    std::size_t bytes_ = 0;
    T* data_ = nullptr;
};

std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<std::uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    return bits;
}

TEST(FewRowPanels, ProductsMatchTheReferenceAtTheEdgesOfTheLayout) {
    if (!FewRowPanels::available()) GTEST_SKIP() << "no AVX2";
    struct Case {
        std::int64_t m, n, k;
        int slices;
        bool half, bias, accumulate;
    } cases[] = {
        {1, 1, 1, 1, false, true, false},      // one column: a panel of one lane
        {1, 17, 15, 3, true, true, true},      // a partial second panel; more slices than whole panels allow
        {8, 33, 40, 8, false, false, true},    // the most rows the path takes
        {8, 130, 33, 4, true, true, false},    // eight-row blocks of two panels and a partial last one
        {1, 200, 100, 8, true, false, false},  // one-row blocks of 8 panels, then 4, 1 and a partial one
        {1, 250, 30, 1, true, true, false},    // a partial last panel inside a block of 8
        {3, 127, 64, 5, false, true, false},
        {5, 16, 1, 2, true, true, true},      // exactly one panel, depth one
        {7, 129, 31, 7, false, true, true},   // the last column alone in its panel
        {2, 8198, 24, 8, true, true, false},  // the joint's output width (a 6-lane last panel)
        {1, 432, 20, 2, false, true, false},  // 27 panels in slices of 13 and 14: tasks of 8, then 5 and 6
        {4, 147, 12, 1, true, false, true},   // one slice of 10 panels: a task of 8 and a partial one
        {6, 176, 9, 3, false, true, true},    // six rows (blocks of 2 panels) over slices of 3 and 4 panels
        // Layouts of 2 MB and more, on memory offered 2 MB pages: a part past the last whole 2 MB
        // (2.04 MB of fp32), and several whole 2 MB with a partial last panel (3.3 MB of fp16).
        {1, 4100, 130, 8, false, true, false},
        {8, 2601, 640, 8, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "m " << c.m << " n " << c.n << " k " << c.k << " slices " << c.slices << " half " << c.half);
        const std::int64_t stride = c.k + 2;
        const auto source = uniformFloats(static_cast<std::size_t>(c.n * stride), 21);
        const HalfWeights half = halfOf(source);
        const std::vector<float>& w = c.half ? half.widened : source;
        const auto x = uniformFloats(static_cast<std::size_t>(c.m * c.k), 22);
        const auto bias = uniformFloats(static_cast<std::size_t>(c.n), 23);
        // Rows of y are wider than the product: the columns past n must keep their sentinel.
        const std::int64_t ldy = c.n + 5;
        const float sentinel = 1234.5f;
        auto initial = uniformFloats(static_cast<std::size_t>(c.m * ldy), 24);
        for (std::int64_t i = 0; i < c.m; ++i)
            for (std::int64_t o = c.n; o < ldy; ++o) initial[static_cast<std::size_t>(i * ldy + o)] = sentinel;

        // The weights end with the last row's last element, at a page no one may read: laying them out
        // reads nothing past them (the lanes of a partial last panel included).
        const auto used = static_cast<std::size_t>((c.n - 1) * stride + c.k);
        const EndingAtAGuardPage<std::uint16_t> guardedHalf(half.bits.data(), used);
        const EndingAtAGuardPage<float> guardedFloats(w.data(), used);
        const auto panels =
            FewRowPanels::ofRows(c.half ? static_cast<const void*>(guardedHalf.data()) : guardedFloats.data(), c.half,
                                 c.n, c.k, stride, c.slices);
        ASSERT_EQ(panels->panels(), (c.n + 15) / 16);
        ASSERT_LE(panels->slices(), c.slices);
        ASSERT_EQ(panels->sliceBegin(0), 0);
        ASSERT_EQ(panels->sliceBegin(panels->slices()), panels->panels());
        auto run = [&](const FewRowPanels& p, bool backwards) -> std::vector<float> {
            auto y = initial;
            const int lastLanes = static_cast<int>(c.n - (p.panels() - 1) * 16);
            for (int s = 0; s < p.slices(); ++s) {
                const std::int64_t p0 = p.sliceBegin(s), p1 = p.sliceBegin(s + 1);
                EXPECT_LE(p0, p1);
                p.compute(p0, p1, x.data(), c.m, c.k, y.data() + p0 * 16, ldy, c.bias ? bias.data() + p0 * 16 : nullptr,
                          c.accumulate, p1 == p.panels() ? lastLanes : 16, backwards);
            }
            return y;
        };
        const auto y = run(*panels, false);
        for (std::int64_t i = 0; i < c.m; ++i)
            for (std::int64_t o = 0; o < ldy; ++o) {
                const auto at = static_cast<std::size_t>(i * ldy + o);
                if (o >= c.n) {
                    ASSERT_EQ(y[at], sentinel) << "row " << i << " column " << o << " past the product";
                    continue;
                }
                double sum = c.bias ? bias[static_cast<std::size_t>(o)] : 0.0, size = std::fabs(sum);
                for (std::int64_t j = 0; j < c.k; ++j) {
                    const double t = static_cast<double>(w[static_cast<std::size_t>(o * stride + j)]) *
                                     x[static_cast<std::size_t>(i * c.k + j)];
                    sum += t;
                    size += std::fabs(t);
                }
                if (c.accumulate) {
                    sum += initial[at];
                    size += std::fabs(initial[at]);
                }
                // Single-precision sums of k terms: within k + 2 roundings of the terms' size.
                ASSERT_NEAR(y[at], sum, 6e-8 * static_cast<double>(c.k + 2) * size) << "row " << i << " column " << o;
            }
        // The direction a call walks the panels in changes no bit.
        EXPECT_EQ(bitsOf(run(*panels, true)), bitsOf(y));
        // Nor does cutting the slices into tasks, computed in any order by any thread: each slice's
        // tasks start at its first panel, take whole kernel blocks but for its last, and cover it.
        const std::int64_t* firstTask = panels->firstTasks();
        ASSERT_EQ(firstTask[0], 0);
        for (int s = 0; s < panels->slices(); ++s) {
            ASSERT_LT(firstTask[s], firstTask[s + 1]) << "slice " << s;
            EXPECT_EQ(panels->taskBegin(firstTask[s]), panels->sliceBegin(s));
            for (std::int64_t t = firstTask[s]; t < firstTask[s + 1]; ++t) {
                const std::int64_t width = panels->taskBegin(t + 1) - panels->taskBegin(t);
                if (t + 1 < firstTask[s + 1])
                    EXPECT_EQ(width, FewRowPanels::kTaskPanels) << "task " << t;
                else
                    EXPECT_TRUE(width > 0 && width <= FewRowPanels::kTaskPanels) << "task " << t;
            }
        }
        EXPECT_EQ(panels->taskBegin(firstTask[panels->slices()]), panels->panels());
        for (const bool backwards : {false, true}) {
            auto byTasks = initial;
            const int lastLanes = static_cast<int>(c.n - (panels->panels() - 1) * 16);
            for (std::int64_t t = firstTask[panels->slices()] - 1; t >= 0; --t) {
                const std::int64_t p0 = panels->taskBegin(t), p1 = panels->taskBegin(t + 1);
                panels->compute(p0, p1, x.data(), c.m, c.k, byTasks.data() + p0 * 16, ldy,
                                c.bias ? bias.data() + p0 * 16 : nullptr, c.accumulate,
                                p1 == panels->panels() ? lastLanes : 16, backwards);
            }
            EXPECT_EQ(bitsOf(byTasks), bitsOf(y)) << "backwards " << backwards;
        }
        // fp16 weights are widened exactly: the same bits as the fp32 panels of the widened values.
        if (c.half) {
            const auto widened = FewRowPanels::ofRows(half.widened.data(), false, c.n, c.k, stride, c.slices);
            EXPECT_EQ(bitsOf(run(*widened, false)), bitsOf(y));
        }
    }
}

// The order a call's sums run in, which both processors' kernels (16 lanes a vector, or 8) keep, so
// that they give the same bits: a block of P panels for R rows keeps S = max(1, 8 / (P·R)) sums per
// output, step j of k going to sum j mod S but for the steps past the last whole S, which go to the
// first; the sums are added in order, then the bias, then the old value. Blocks are the widest for R
// rows (8 panels for one row, 4 for two to four, 2 for more) from each slice's first panel (slice s is
// panels [sliceBegin[s], sliceBegin[s + 1])), then the rest of the slice in halving widths.
std::vector<float> documentedSums(const std::vector<float>& w, const std::vector<float>& x, std::int64_t m,
                                  std::int64_t n, std::int64_t k, const float* bias, const std::vector<float>* initial,
                                  const std::vector<std::int64_t>& sliceBegin) {
    const std::int64_t panels = (n + 15) / 16;
    std::vector<float> y(static_cast<std::size_t>(m * n));
    const int rows = static_cast<int>(m);
    const std::int64_t widest = rows == 1 ? 8 : rows <= 4 ? 4 : 2;
    // The width of the block each panel falls in.
    std::vector<std::int64_t> blockWidth(static_cast<std::size_t>(panels), widest);
    for (std::size_t s = 0; s + 1 < sliceBegin.size(); ++s) {
        const std::int64_t first = sliceBegin[s], end = sliceBegin[s + 1];
        std::int64_t q = first + (end - first) / widest * widest;
        for (std::int64_t width = widest / 2; width >= 1; width /= 2)
            if (end - q >= width) {
                for (std::int64_t p = q; p < q + width; ++p) blockWidth[static_cast<std::size_t>(p)] = width;
                q += width;
            }
    }
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t o = 0; o < n; ++o) {
            const std::int64_t sums = std::max<std::int64_t>(1, 8 / (blockWidth[static_cast<std::size_t>(o / 16)] * m));
            std::vector<float> partial(static_cast<std::size_t>(sums), 0.0f);
            const std::int64_t whole = k / sums * sums;
            for (std::int64_t j = 0; j < k; ++j) {
                float& sum = partial[static_cast<std::size_t>(j < whole ? j % sums : 0)];
                sum = std::fma(w[static_cast<std::size_t>(o * k + j)], x[static_cast<std::size_t>(i * k + j)], sum);
            }
            float v = partial[0];
            for (std::int64_t s = 1; s < sums; ++s) v += partial[static_cast<std::size_t>(s)];
            if (bias) v += bias[o];
            const auto at = static_cast<std::size_t>(i * n + o);
            y[at] = initial ? (*initial)[at] + v : v;
        }
    return y;
}

std::vector<std::int64_t> sliceBeginsOf(const FewRowPanels& panels) {
    std::vector<std::int64_t> begins;
    for (int s = 0; s <= panels.slices(); ++s) begins.push_back(panels.sliceBegin(s));
    return begins;
}

TEST(FewRowPanels, EachOutputIsTheDocumentedSumOverKOfItsSlice) {
    if (!FewRowPanels::available()) GTEST_SKIP() << "no AVX2";
    struct Case {
        std::int64_t m, n, k;
        bool half, bias, accumulate;
    } cases[] = {
        {1, 256, 37, false, true, false},  // widest blocks alone: one sum per output
        {1, 128, 640, true, true, true},
        {1, 229, 21, true, true, false},  // 8 panels, then 4, 2 and 1 (partial): 1, 2, 4 and 8 sums
        {1, 250, 19, false, true, true},  // two blocks of 8, the second ending in a partial panel
        {2, 64, 9, true, false, true},
        {2, 24, 11, false, true, true},  // two panels (4 sums), the last partial
        {3, 128, 20, false, true, false},
        {3, 40, 13, true, true, false},  // 2 panels then 1 (2 sums): a depth that leaves one step over
        {4, 100, 33, true, true, false},
        {5, 48, 17, false, false, false},  // 2 panels then 1 for five rows (one sum)
        {8, 64, 41, true, true, true},
        {7, 32, 1, false, true, true},  // depth one
        {6, 17, 5, true, true, true},   // one panel and a lane of another
        // 40 and 65 panels, the last partial: cut for several threads, slices end in blocks narrower
        // than the widest (of 4 panels and a lone one in slices of 5 for 8 threads, 2 for 4, ...)
        {1, 633, 67, true, true, false},
        {1, 633, 45, false, false, true},
        {2, 633, 31, false, true, false},
        {3, 1030, 23, true, true, true},  // 65 panels: a joint's output
        {4, 520, 19, false, true, false},
        {5, 200, 9, true, true, true},
    };
    for (const auto& c : cases) {
        const auto source = uniformFloats(static_cast<std::size_t>(c.n * c.k), 41);
        const HalfWeights half = halfOf(source);
        const auto x = uniformFloats(static_cast<std::size_t>(c.m * c.k), 42);
        const auto bias = uniformFloats(static_cast<std::size_t>(c.n), 43);
        const auto initial = uniformFloats(static_cast<std::size_t>(c.m * c.n), 44);
        const void* weights = c.half ? static_cast<const void*>(half.bits.data()) : source.data();
        const std::int64_t panelCount = (c.n + 15) / 16;
        // The panels are cut into one slice per thread of the executor, in groups of panels where a
        // caller asks (an lstm's four gates of 16 units), and computed task by task as the threads
        // take them: each slice's blocks count from its first panel, whatever its tasks.
        for (const int slices : {1, 2, 3, 5, 8})
            for (const std::int64_t quantum : {1, 4}) {
                SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half " << c.half
                                                  << " slices " << slices << " quantum " << quantum);
                const FewRowPanels panels(
                    {{weights, c.k, c.k}}, c.half, panelCount,
                    [&](std::int64_t p, int l) { return p * 16 + l < c.n ? p * 16 + l : -1; }, slices, quantum);
                const int lastLanes = static_cast<int>(c.n - (panelCount - 1) * 16);
                auto y = initial;
                const std::int64_t tasks = panels.firstTasks()[panels.slices()];
                for (std::int64_t t = 0; t < tasks; ++t) {
                    const std::int64_t p0 = panels.taskBegin(t), p1 = panels.taskBegin(t + 1);
                    panels.compute(p0, p1, x.data(), c.m, c.k, y.data() + p0 * 16, c.n,
                                   c.bias ? bias.data() + p0 * 16 : nullptr, c.accumulate,
                                   p1 == panelCount ? lastLanes : 16, t % 2 == 1);
                }
                EXPECT_EQ(bitsOf(y), bitsOf(documentedSums(c.half ? half.widened : source, x, c.m, c.n, c.k,
                                                           c.bias ? bias.data() : nullptr,
                                                           c.accumulate ? &initial : nullptr, sliceBeginsOf(panels))));
            }
    }
}

TEST(FewRowPanels, ConcurrentFewRowProductsGiveTheBitsOfOneCall) {
    // Large enough to be split over the threads, from several threads at once: whichever thread
    // computes a slice (its own, or the caller when the pool is busy), the bits are the same.
    const std::int64_t n = 1030, k = 640;
    const auto source = uniformFloats(static_cast<std::size_t>(n * k), 31, 0.1f);
    const HalfWeights half = halfOf(source);
    const auto bias = uniformFloats(static_cast<std::size_t>(n), 32);
    for (const bool isHalf : {false, true}) {
        LinearWeights weights(isHalf ? static_cast<const void*>(half.bits.data()) : source.data(),
                              isHalf ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, n, k, k);
        for (const std::int64_t m : {std::int64_t{1}, LinearWeights::kFewRows}) {
            SCOPED_TRACE(::testing::Message() << "half " << isHalf << " m " << m);
            const auto x = uniformFloats(static_cast<std::size_t>(m * k), 33);
            std::vector<float> expected(static_cast<std::size_t>(m * n));
            compute::Scratch scratch;
            weights.apply(x.data(), m, k, expected.data(), n, bias.data(), false, scratch);
            const std::vector<float>& w = isHalf ? half.widened : source;
            for (std::int64_t i = 0; i < m; ++i)
                for (const std::int64_t o : {std::int64_t{0}, n - 1}) {
                    double sum = bias[static_cast<std::size_t>(o)];
                    for (std::int64_t j = 0; j < k; ++j)
                        sum += static_cast<double>(w[static_cast<std::size_t>(o * k + j)]) *
                               x[static_cast<std::size_t>(i * k + j)];
                    ASSERT_NEAR(expected[static_cast<std::size_t>(i * n + o)], sum, 1e-4) << i << " " << o;
                }
            {
                // The caller alone, taking every thread's slice: the same bits.
                compute::ThreadPool single(1);
                const compute::ThreadPool::Binding binding(&single);
                std::vector<float> y(expected.size());
                compute::Scratch own;
                weights.apply(x.data(), m, k, y.data(), n, bias.data(), false, own);
                EXPECT_EQ(bitsOf(y), bitsOf(expected));
            }
            std::atomic<int> mismatches{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                    compute::Scratch own;
                    std::vector<float> y(expected.size());
                    for (int call = 0; call < 25; ++call) {
                        weights.apply(x.data(), m, k, y.data(), n, bias.data(), false, own);
                        own.reset();
                        if (std::memcmp(y.data(), expected.data(), y.size() * sizeof(float)) != 0) ++mismatches;
                    }
                });
            for (auto& t : threads) t.join();
            EXPECT_EQ(mismatches.load(), 0);
        }
    }
}

TEST(FewRowProducts, TheBitsFollowTheSlicesOfTheProcesssThreadCount) {
    // A decoder's products (one to eight rows; 40 and 65 panels, the last partial) with the weights
    // laid out and used on pools of 1, 2, 3, 5 and 8 threads: on the panels, cut when first used into
    // one slice per thread of the process's pool (the executor's thread count) whatever pool runs the
    // call, the documented sums of those slices on every call (the second walks them the other way);
    // on the row kernel of processors without AVX2, one sum per output over k in order (each product
    // rounded), then the bias, then the old value.
    struct Case {
        std::int64_t m, n, k;
        bool half;
    } cases[] = {
        {1, 633, 640, true}, {1, 1030, 67, false}, {2, 633, 45, false},
        {3, 1030, 31, true}, {4, 633, 19, true},   {8, 201, 23, false},
    };
    const bool onPanels = FewRowPanels::available();
    for (const auto& c : cases) {
        const auto source = uniformFloats(static_cast<std::size_t>(c.n * c.k), 61, 0.1f);
        const HalfWeights half = halfOf(source);
        const std::vector<float>& w = c.half ? half.widened : source;
        const auto x = uniformFloats(static_cast<std::size_t>(c.m * c.k), 62);
        const auto bias = uniformFloats(static_cast<std::size_t>(c.n), 63);
        const auto initial = uniformFloats(static_cast<std::size_t>(c.m * c.n), 64);
        std::vector<float> inOrder(initial.size());
        for (std::int64_t i = 0; i < c.m; ++i)
            for (std::int64_t o = 0; o < c.n; ++o) {
                float sum = 0;
                for (std::int64_t j = 0; j < c.k; ++j)
                    sum += w[static_cast<std::size_t>(o * c.k + j)] * x[static_cast<std::size_t>(i * c.k + j)];
                sum += bias[static_cast<std::size_t>(o)];
                const auto at = static_cast<std::size_t>(i * c.n + o);
                inOrder[at] = initial[at] + sum;
            }
        const void* stored = c.half ? static_cast<const void*>(half.bits.data()) : source.data();
        for (const int threads : {1, 2, 3, 5, 8}) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half " << c.half
                                              << " threads " << threads);
            const auto expected = onPanels ? documentedSums(w, x, c.m, c.n, c.k, bias.data(), &initial,
                                                            sliceBeginsOf(*FewRowPanels::ofRows(
                                                                stored, c.half, c.n, c.k, c.k, compute::maxThreads())))
                                           : inOrder;
            compute::ThreadPool pool(threads);
            const compute::ThreadPool::Binding binding(&pool);
            const LinearWeights weights(stored, c.half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32,
                                        c.n, c.k, c.k);
            compute::Scratch scratch;
            for (int call = 0; call < 2; ++call) {
                auto y = initial;
                weights.apply(x.data(), c.m, c.k, y.data(), c.n, bias.data(), true, scratch);
                scratch.reset();
                EXPECT_EQ(bitsOf(y), bitsOf(expected)) << "call " << call;
            }
        }
    }
}

TEST(FixedSplitJobs, EveryChunkRunsOnceFromConcurrentCallersAndErrorsReachTheCaller) {
    const int slices = compute::maxThreads();
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int call = 0; call < 200; ++call) {
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(slices));
                compute::parallelFixed(slices, std::int64_t{1} << 30, [&](std::int64_t s, std::int64_t end, int) {
                    if (end != s + 1) ++wrong;
                    runs[static_cast<std::size_t>(s)].fetch_add(1);
                });
                for (auto& r : runs)
                    if (r.load() != 1) ++wrong;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);

    auto& pool = compute::ThreadPool::instance();
    if (pool.size() < 2) GTEST_SKIP() << "one thread";
    struct Failing {
        static void chunk(void*, int c) {
            if (c == 1) throw std::runtime_error("chunk 1 failed");
        }
    };
    EXPECT_THROW(pool.runFixed(2, Failing::chunk, nullptr), std::runtime_error);
}

TEST(FixedSplitJobs, TasksRunOnceInEitherDirectionAndALateThreadsTasksAreTakenByTheOthers) {
    // Slices of uneven task counts (one empty) from concurrent callers, each task exactly once.
    const int slices = compute::maxThreads();
    std::vector<std::int64_t> firstTask(static_cast<std::size_t>(slices) + 1, 0);
    for (int s = 0; s < slices; ++s)
        firstTask[static_cast<std::size_t>(s) + 1] = firstTask[static_cast<std::size_t>(s)] + s % 4;
    const std::int64_t tasks = firstTask.back();
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int call = 0; call < 200; ++call) {
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
                compute::parallelFixedTasks(slices, firstTask.data(), (call + t) % 2 == 1, std::int64_t{1} << 30,
                                            [&](std::int64_t task, std::int64_t end, int worker) {
                                                if (end != task + 1 || worker < 0 || worker >= slices) ++wrong;
                                                runs[static_cast<std::size_t>(task)].fetch_add(1);
                                            });
                for (auto& r : runs)
                    if (r.load() != 1) ++wrong;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    {
        // A pool smaller than the split (a caller's share of the threads) still runs every task once.
        compute::ThreadPool small(2);
        const compute::ThreadPool::Binding binding(&small);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
        compute::parallelFixedTasks(
            slices, firstTask.data(), true, std::int64_t{1} << 30,
            [&](std::int64_t task, std::int64_t, int) { runs[static_cast<std::size_t>(task)].fetch_add(1); });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    }

    // The thread of slice 1 stalls in its first task until every other task is done: the others must
    // take the rest of its slice (a thread that only ran its own slice would leave them undone).
    if (compute::maxThreads() < 2) GTEST_SKIP() << "one thread";
    const std::int64_t perSlice = 6;
    const std::vector<std::int64_t> two = {0, perSlice, 2 * perSlice};
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "backwards " << backwards);
        std::atomic<int> done{0}, stalled{0};
        std::vector<int> ranBy(2 * perSlice, -1);
        compute::parallelFixedTasks(
            2, two.data(), backwards, std::int64_t{1} << 30, [&](std::int64_t task, std::int64_t, int worker) {
                const std::int64_t ownFirst = backwards ? 2 * perSlice - 1 : perSlice;
                if (worker == 1 && task == ownFirst) {
                    ++stalled;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (done.load() < 2 * perSlice - 1 && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                }
                ranBy[static_cast<std::size_t>(task)] = worker;
                ++done;
            });
        EXPECT_EQ(done.load(), 2 * perSlice);
        if (stalled.load() == 1) {
            int takenFromSlice1 = 0;
            for (std::int64_t t = perSlice; t < 2 * perSlice; ++t)
                takenFromSlice1 += ranBy[static_cast<std::size_t>(t)] == 0;
            EXPECT_EQ(takenFromSlice1, perSlice - 1);
        }
    }
}

// ---- lstm steps on the gate panels, through the executor

struct LstmSize {
    std::int64_t steps, batch, input, hidden;
};

std::vector<float> valuesOf(const mil::Value& v) {
    const bool half = v.type.tensor.dataType == mil::DataType::fp16;
    std::vector<float> out(v.bytes.size() / (half ? 2 : 4));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (half) {
            std::uint16_t h;
            std::memcpy(&h, v.bytes.data() + i * 2, 2);
            out[i] = halfToFloat(h);
        } else {
            std::memcpy(&out[i], v.bytes.data() + i * 4, 4);
        }
    }
    return out;
}

mil::Value randomConstant(mil::DataType type, std::vector<std::int64_t> shape, float scale, unsigned seed) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    const auto values = uniformFloats(static_cast<std::size_t>(count), seed, scale);
    mil::Value value;
    const bool half = type == mil::DataType::fp16;
    value.type = mil::ValueType::makeTensor(type, std::move(shape));
    value.bytes.resize(values.size() * (half ? 2 : 4));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (half) {
            const std::uint16_t h = floatToHalf(values[i]);
            std::memcpy(value.bytes.data() + i * 2, &h, 2);
        } else {
            std::memcpy(value.bytes.data() + i * 4, &values[i], 4);
        }
    }
    return value;
}

struct LstmModel {
    std::shared_ptr<MLModel> model;
    std::vector<float> wih, whh, bias, peephole;
};

// An lstm with bias and peepholes over x [S, B, I] with initial h and c [B, H], weights of `type`
// (the recurrent ones of `recurrentType`).
LstmModel lstmModel(const TempDir& dir, mil::DataType type, mil::DataType recurrentType, const LstmSize& size) {
    const std::int64_t H = size.hidden, I = size.input;
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", mil::DataType::fp32, {size.steps, size.batch, I});
    auto h0 = f.input("h0", mil::DataType::fp32, {size.batch, H});
    auto c0 = f.input("c0", mil::DataType::fp32, {size.batch, H});
    LstmModel made;
    const auto wih = randomConstant(type, {4 * H, I}, 0.3f, 41),
               whh = randomConstant(recurrentType, {4 * H, H}, 0.3f, 42),
               bias = randomConstant(type, {4 * H}, 0.2f, 43), peep = randomConstant(type, {3 * H}, 0.2f, 44);
    made.wih = valuesOf(wih);
    made.whh = valuesOf(whh);
    made.bias = valuesOf(bias);
    made.peephole = valuesOf(peep);
    auto outs = f.opMulti("lstm",
                          {{"bias", f.constant("b", bias)},
                           {"direction", BundleWriter::string("forward")},
                           {"initial_c", c0},
                           {"initial_h", h0},
                           {"output_sequence", BundleWriter::boolean(true)},
                           {"peephole", f.constant("p", peep)},
                           {"weight_hh", f.constant("whh", whh)},
                           {"weight_ih", f.constant("wih", wih)},
                           {"x", x}},
                          {"y", "h", "c"});
    for (const auto& out : outs) f.output(out);
    const auto path = dir / "Lstm.mlmodelc";
    writer.writeCompiled(path);
    made.model = MLModel::load(path);
    return made;
}

// y [S, B, H] followed by the final c [B, H], in double precision.
std::vector<double> lstmReference(const LstmModel& m, const LstmSize& size, const std::vector<float>& x,
                                  const std::vector<float>& h0, const std::vector<float>& c0) {
    const std::int64_t H = size.hidden, I = size.input, B = size.batch;
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end()), out;
    for (std::int64_t t = 0; t < size.steps; ++t) {
        std::vector<double> next(h.size());
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t u = 0; u < H; ++u) {
                double g[4];
                for (int gate = 0; gate < 4; ++gate) {
                    const std::int64_t row = gate * H + u;
                    double s = m.bias[static_cast<std::size_t>(row)];
                    for (std::int64_t j = 0; j < I; ++j)
                        s += static_cast<double>(m.wih[static_cast<std::size_t>(row * I + j)]) *
                             x[static_cast<std::size_t>((t * B + b) * I + j)];
                    for (std::int64_t j = 0; j < H; ++j)
                        s += static_cast<double>(m.whh[static_cast<std::size_t>(row * H + j)]) *
                             h[static_cast<std::size_t>(b * H + j)];
                    g[gate] = s;
                }
                double& cell = c[static_cast<std::size_t>(b * H + u)];
                const double i = sigmoid(g[0] + m.peephole[static_cast<std::size_t>(u)] * cell);
                const double f = sigmoid(g[1] + m.peephole[static_cast<std::size_t>(H + u)] * cell);
                cell = f * cell + i * std::tanh(g[3]);
                const double o = sigmoid(g[2] + m.peephole[static_cast<std::size_t>(2 * H + u)] * cell);
                next[static_cast<std::size_t>(b * H + u)] = o * std::tanh(cell);
            }
        h = next;
        out.insert(out.end(), h.begin(), h.end());
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

std::shared_ptr<MLMultiArray> arrayOf(const std::vector<float>& values, std::vector<std::int64_t> shape) {
    auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

std::vector<float> floatsOf(const MLFeatureProvider& outputs, const std::string& name) {
    const auto array = outputs.featureValue(name)->multiArrayValue();
    std::vector<float> v(static_cast<std::size_t>(array->count()));
    std::memcpy(v.data(), array->dataPointer(), v.size() * sizeof(float));
    return v;
}

TEST(FewRowLstm, FusedStepsMatchTheReferenceAndConcurrentPredictionsAgree) {
    using mil::DataType;
    struct Case {
        DataType type, recurrentType;
        LstmSize size;
    } cases[] = {
        {DataType::fp32, DataType::fp32, {3, 1, 24, 40}},   // 40 units: a last block of 8
        {DataType::fp16, DataType::fp16, {3, 8, 24, 40}},   // the most rows the few-row step takes
        {DataType::fp16, DataType::fp16, {2, 1, 64, 200}},  // split over the threads
        {DataType::fp32, DataType::fp32, {2, 3, 32, 144}},
        {DataType::fp16, DataType::fp32, {2, 2, 32, 48}},   // mixed weight types: widened panels
        {DataType::fp32, DataType::fp32, {2, 9, 16, 24}},   // nine rows: the rows laid out on first use
        {DataType::fp16, DataType::fp16, {2, 2, 64, 520}},  // slices of several tasks, a last block of 8
    };
    for (const auto& c : cases) {
        const LstmSize& s = c.size;
        SCOPED_TRACE(::testing::Message() << mil::dataTypeName(c.type) << "/" << mil::dataTypeName(c.recurrentType)
                                          << " B " << s.batch << " H " << s.hidden);
        TempDir dir;
        const LstmModel m = lstmModel(dir, c.type, c.recurrentType, s);
        const auto x = uniformFloats(static_cast<std::size_t>(s.steps * s.batch * s.input), 51);
        const auto h0 = uniformFloats(static_cast<std::size_t>(s.batch * s.hidden), 52, 0.5f);
        const auto c0 = uniformFloats(static_cast<std::size_t>(s.batch * s.hidden), 53, 0.5f);
        MLDictionaryFeatureProvider input({{"x", arrayOf(x, {s.steps, s.batch, s.input})},
                                           {"h0", arrayOf(h0, {s.batch, s.hidden})},
                                           {"c0", arrayOf(c0, {s.batch, s.hidden})}});
        const auto outputs = m.model->prediction(input);
        auto y = floatsOf(*outputs, "y");
        const auto cell = floatsOf(*outputs, "c");
        const auto expected = lstmReference(m, s, x, h0, c0);
        ASSERT_EQ(y.size() + cell.size(), expected.size());
        for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 2e-5) << "y " << i;
        for (std::size_t i = 0; i < cell.size(); ++i) ASSERT_NEAR(cell[i], expected[y.size() + i], 2e-5) << "c " << i;
        // The last hidden state is the last step of y.
        const auto h = floatsOf(*outputs, "h");
        EXPECT_EQ(bitsOf(h), bitsOf(std::vector<float>(y.end() - static_cast<std::ptrdiff_t>(h.size()), y.end())));
        // A later call (walking the slices the other way) and a call on the caller alone: the same bits.
        EXPECT_EQ(bitsOf(floatsOf(*m.model->prediction(input), "y")), bitsOf(y));
        {
            compute::ThreadPool single(1);
            const compute::ThreadPool::Binding binding(&single);
            const auto alone = m.model->prediction(input);
            EXPECT_EQ(bitsOf(floatsOf(*alone, "y")), bitsOf(y));
            EXPECT_EQ(bitsOf(floatsOf(*alone, "c")), bitsOf(cell));
        }

        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int call = 0; call < 10; ++call)
                    if (bitsOf(floatsOf(*m.model->prediction(input), "y")) != bitsOf(y)) ++mismatches;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

TEST(PassDirections, AlternatePerThreadAndPerWeightsWhateverElseRunsBetween) {
    // Any addresses name the weights; as many other weights as a thread remembers, less the two,
    // passed over between two passes over the same ones, and a thread of its own each keep the
    // alternation. Run on fresh threads, which remember nothing of the weights other tests freed.
    std::vector<int> weights(compute::kPassDirectionsRemembered);
    const int* const first = &weights.front();
    const int* const second = &weights.back();
    std::vector<bool> firstPasses, secondPasses, otherThread;
    std::thread([&] {
        for (int round = 0; round < 4; ++round) {
            firstPasses.push_back(compute::nextPassBackwards(first));
            for (std::size_t other = 1; other + 1 < weights.size(); ++other)
                (void)compute::nextPassBackwards(&weights[other]);
            secondPasses.push_back(compute::nextPassBackwards(second));
            secondPasses.push_back(compute::nextPassBackwards(second));
        }
        // Another thread meets the same weights afresh: its first pass runs forwards whatever this
        // thread's next one would be, and it leaves this thread's alternation as it was.
        firstPasses.push_back(compute::nextPassBackwards(first));
        std::thread([&] {
            for (int pass = 0; pass < 3; ++pass) otherThread.push_back(compute::nextPassBackwards(first));
        }).join();
        firstPasses.push_back(compute::nextPassBackwards(first));
    }).join();
    EXPECT_EQ(firstPasses, (std::vector<bool>{false, true, false, true, false, true}));
    EXPECT_EQ(secondPasses, (std::vector<bool>{false, true, false, true, false, true, false, true}));
    EXPECT_EQ(otherThread, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace coreml::test
