#pragma once
// AsyncThrowingStream<T>: an AsyncStream whose producer may end it with an error.
//
//   auto [progress, continuation] = platform::AsyncThrowingStream<double>::makeStream();
//   worker = platform::Task([continuation] {
//       try { run([&](double p) { continuation.yield(p); }); continuation.finish(); }
//       catch (...) { continuation.finish(std::current_exception()); }
//   });
//   try { for (double p : progress) draw(p); } catch (const DownloadError& e) { report(e); }
//
// After the buffered values, `next()` throws the error once and then returns nullopt. Everything
// else (policies, yield results, termination, cancellation) is as for AsyncStream.

#include "Platform/Concurrency/AsyncStream.hpp"

namespace platform {

template <typename T>
using AsyncThrowingStream = BasicAsyncStream<T, true>;

}  // namespace platform
