#pragma once
// The process's oneDNN engine, the calling thread's stream (oneDNN streams are not shared between
// threads), and a guard that keeps oneDNN on the calling thread.
//
// oneDNN brings its own OpenMP threads; the executor shares work over its own pool instead (see
// ThreadPool.hpp), so every oneDNN call, and every primitive creation (which sizes its blocking by
// the thread count), runs with OpenMP limited to the calling thread.

#include <dnnl.hpp>

namespace coreml::compute {

dnnl::engine& oneDnnEngine();
dnnl::stream& oneDnnStream();

// Has oneDNN generate the code of its single-precision matrix products (every transpose, with and
// without a sum into the result) now, once per process; later calls return at once. oneDNN makes it
// on the first product that needs it, which was a first prediction's first product of two computed
// operands (attention, a convolution): some 60 ms on one core while the others waited. Loads run it
// beside their own work.
void makeOneDnnProductCode() noexcept;

class OneDnnSerial {
public:
    OneDnnSerial() noexcept;
    ~OneDnnSerial();
    OneDnnSerial(const OneDnnSerial&) = delete;
    OneDnnSerial& operator=(const OneDnnSerial&) = delete;

private:
    int saved_;
};

}  // namespace coreml::compute
