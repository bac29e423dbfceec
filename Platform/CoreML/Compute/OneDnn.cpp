#include "Platform/CoreML/Compute/OneDnn.hpp"

#include <omp.h>

namespace coreml::compute {

dnnl::engine& oneDnnEngine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& oneDnnStream() {
    thread_local dnnl::stream stream(oneDnnEngine());
    return stream;
}

OneDnnSerial::OneDnnSerial() noexcept : saved_(omp_get_max_threads()) {
    omp_set_num_threads(1);
}

OneDnnSerial::~OneDnnSerial() {
    omp_set_num_threads(saved_);
}

}  // namespace coreml::compute
