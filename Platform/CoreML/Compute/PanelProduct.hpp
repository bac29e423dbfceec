#pragma once
// Single-precision products with constant weights on our own kernels, for AVX-512 and for AVX2:
// y = x·Wᵀ (+ bias).
//
// The weights are laid out once in panels of kPanelColumns output columns, each panel k rows of
// those columns side by side (panel p, step j, column c at (p·k + j)·kPanelColumns + c), so that the
// kernel reads a panel as one stream of whole vectors. The activations are copied per product into
// blocks of eight rows, interleaved by step, so that each step's eight values are one cache line's
// half (or read where they are, see PanelRows). The kernel keeps an 8×48 block of results in 24
// vector registers and adds one step of the product with three vector loads, eight broadcasts and 24
// fused multiply-adds.
//
// The loops around it are blocked for the caches: the steps go in chunks of 128, so that a panel's
// chunk of weights (24 KB) stays in the first-level cache while every block of rows meets it (the
// rows' chunks, 4 KB each, stream from the second-level cache), and a group of up to eight panels
// takes its chunks in turn. The next chunk's weights are asked for ahead, a few lines per kernel call,
// so that they are in the second-level cache when their turn comes; so are the activations' where a
// task's are more than that cache holds. On several threads each takes an
// equal share of the work of the (panel, block of rows) pairs, panel by panel, so that no thread is
// left a whole group of panels behind the others; shares of a few panels are cut into tasks of at
// most 64 rows, which the others take over when a thread is slow to come (the activations are
// interleaved in a first phase of the same job).
//
// oneDNN's single-precision matrix products (2.6) reached 140-150 GFLOP/s on one core on the
// encoder's shapes (188 rows; 1024 or 4096 deep; 1024-4096 columns), and the executor's split of
// them into slices about 130, against a peak of about 214 (two 16-wide fused multiply-adds per cycle
// at 3.3 GHz); this kernel 150-160 (bench/Platform/CoreML, CoreMLGemmBenchmarks).
//
// On AVX2 (sixteen registers) the same panels run in passes of four rows by 24 columns, each over a
// span of up to 1024 steps, with the chunks' sums added as above: the same bits. The rows are
// interleaved by fours; the threads share the work as on AVX-512, and a task takes each of its panels
// span by span over its run of blocks of rows, so that the span stays in the second-level cache while
// every block meets it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace coreml::compute {

class Scratch;
struct LinearEpilogue;

inline constexpr std::int64_t kPanelColumns = 48;

// Whether a panel kernel can run here (AVX-512 or AVX2).
bool panelKernelAvailable() noexcept;
// Whether single-precision products with constant weights go to the panel kernel rather than oneDNN
// (read once). Where the kernel can run, SONARIC_COREML_PANELS decides: "1" always, "0" never; unset,
// only on AVX-512 when the executor runs on one thread. On one core the panels are faster there (about
// 1.65 s against 1.8-1.9 s for the encoder window); across eight, oneDNN's slices, each kept in one core's cache,
// are 10-20% faster than groups of panels, which stream more of the weights from memory.
bool panelProductsEnabled() noexcept;
// The same for products whose weights are kept in half precision (not rounded to bf16): on the half
// panels below unless SONARIC_COREML_PANELS is "0", on any number of threads. oneDNN reads only
// single-precision weights, so half ones went through a widened copy of each slice, made again for
// every run of a slice's tasks; the half panels read half the bytes of single-precision ones, which
// makes up on eight threads for what the panels lose to oneDNN's slices there. The encoder window on
// eight threads took 2.00 s of processor time (median of four interleaved rounds on a loaded machine)
// against 2.15 s through the widened slices and 2.09 s for single-precision weights on oneDNN; on one
// thread 1.60 s against 1.65 s and 1.64 s.
bool halfPanelProductsEnabled() noexcept;

// Elements of the panel layout of an n×k matrix (its last panel padded with zero columns): floats, or
// half values in the half layout.
std::size_t panelFloats(std::int64_t n, std::int64_t k) noexcept;

// Writes panels [p0, p1) of the layout of W (n rows of k, rowStride apart) into `panels` (the
// whole layout's memory, 64-byte aligned).
void layOutPanels(const float* w, std::int64_t n, std::int64_t k, std::int64_t rowStride, std::int64_t p0,
                  std::int64_t p1, float* panels) noexcept;

// The same panels with half-precision weights (fp16 bits) in place of floats: half the memory, and
// half the bytes to read per product. The kernel widens each weight in registers as it loads it
// (exactly), so a product on them equals the product on the single-precision panels of the same
// values, bit for bit. Where several blocks of rows meet a panel's chunk of steps, the first block's
// call also leaves the chunk widened in a buffer of its thread's, which the others read as
// single-precision panels: widening in every call took the ports of the fused multiply-adds on some
// processors (three conversions per 24 of them).
void layOutHalfPanels(const std::uint16_t* w, std::int64_t n, std::int64_t k, std::int64_t rowStride, std::int64_t p0,
                      std::int64_t p1, std::uint16_t* panels) noexcept;

// How the AVX-512 kernel's half panels meet a chunk that several blocks of rows read: widened once into the thread's
// buffer (perChunk), or in registers by every call (perCall). Either gives the same bits. Intel's processors run the
// conversions on a port of the fused multiply-adds, where the buffer pays; AMD's run them beside them, where it only
// costs: on a Zen 5 core the 188x4096x1024 and 188x1024x4096 products took as long either way (8.35-8.56 ms), and on
// its eight cores 10-20% less in registers (1176-1337 against 1310-1456 us and 1349-1602 against 1614-1769 us; the
// buffer's writes and the waits for the calls that fill it weigh more when every core runs them).
enum class HalfWidening { perChunk, perCall };
HalfWidening halfWidening() noexcept;
// Sets the choice above for this process (the tests take both on any processor); unset, it follows
// the processor's maker.
void setHalfWidening(std::optional<HalfWidening> widening) noexcept;

// How the AVX-512 kernel reads the rows of activations where several threads share a product. `interleaved`:
// the product first copies them, a block of eight rows at a time interleaved by step (half rows
// widened on the way), into memory its threads share, and no thread multiplies until every block is
// copied. `asStored`: each kernel call reads its eight rows where they are (half rows widened sixteen
// steps at a time into a block of the calling thread's). The same bits either way. On one thread the
// rows are always copied: there the copy costs no wait, and half rows read as stored were widened once
// per panel instead of once, 2-10% slower on a Zen 5 core (single-precision rows within 3% either way).
// On its eight cores the copy came to 7% of the threads' time on the 188x1024x1024 and 188x1024x4096
// products, and as stored the panel products took 1-13% less time (188x1024x1024 on half rows and half
// panels 323-325 against 350-354 us, on single-precision rows and panels 312 against 357 us). Intel's
// processors keep the copy they were measured with; there, half weights are widened once per chunk
// into a buffer (see halfWidening), which is done on interleaved rows only.
enum class PanelRows { interleaved, asStored };
PanelRows panelRows() noexcept;
// Sets the choice above for this process (the tests take both on any processor); unset, it follows
// the processor's maker.
void setPanelRows(std::optional<PanelRows> rows) noexcept;

// y[m×n] (rows ldy apart) = x[m×k] (rows ldx apart)·Wᵀ + bias (n values, when given), plus the
// previous contents of y when `accumulate`; then `epilogue` when given (no `accumulate`; ldy is then
// the stride of y in the epilogue's layout, and y holds what the epilogue writes). On all cores, or on the calling
// thread inside a parallel range.
void panelProduct(const float* panels, std::int64_t n, std::int64_t k, const float* x, std::int64_t m, std::int64_t ldx,
                  void* y, std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                  Scratch& scratch);
// The same on half-precision panels (layOutHalfPanels).
void panelProduct(const std::uint16_t* panels, std::int64_t n, std::int64_t k, const float* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch);
// The same with half-precision rows of activations (x: fp16 bits): the results of widening x first,
// bit for bit, without a single-precision copy of it (each row is widened as it is interleaved).
void panelProduct(const float* panels, std::int64_t n, std::int64_t k, const std::uint16_t* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch);
void panelProduct(const std::uint16_t* panels, std::int64_t n, std::int64_t k, const std::uint16_t* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch);

}  // namespace coreml::compute
