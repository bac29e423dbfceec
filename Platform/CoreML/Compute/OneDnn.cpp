#include "Platform/CoreML/Compute/OneDnn.hpp"

namespace coreml::compute {

dnnl::engine& oneDnnEngine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& oneDnnStream() {
    thread_local dnnl::stream stream(oneDnnEngine());
    return stream;
}

}  // namespace coreml::compute
