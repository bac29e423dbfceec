#pragma once
// The x86 vector intrinsics for the kernels, which compile functions for several instruction sets in
// one file (target attributes) and choose among them at run time.

#if defined(__x86_64__)
#include <immintrin.h>
// Vector helpers are only called from functions compiled for the same instruction set; GCC's
// intrinsic headers also trip its uninitialised-value analysis.
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
