#pragma once
// The process's oneDNN engine and the calling thread's stream (oneDNN streams are not shared
// between threads).

#include <dnnl.hpp>

namespace coreml::compute {

dnnl::engine& oneDnnEngine();
dnnl::stream& oneDnnStream();

}  // namespace coreml::compute
