#pragma once
// A tiny release of the end-of-utterance recogniser for tests, written with the CoreML stand-in's
// BundleWriter: one folder per chunk size. The models:
//   streaming_encoder  "encoded_output" [1, 2, 3]: in every frame, element 0 the chunk's mean
//                      log-mel value and element 1 the length cache, which counts the chunks run;
//                      "new_cache_last_channel_len" = length + 1; the other caches pass through
//   decoder            "decoder" [1, 640, 1]: the fed token in every element; "h_out" = h_in + 1
//   joint_decision     with e, c the frame's two elements and p the last token: quiet (e not above
//                      the threshold) gives the end token; loud gives (c mod 5) + 1, or blank when
//                      that was the last token
//   fused              decoder and joint in one model, the same answers
// plus "vocab.json" (1 "▁one" ... 5 "▁five", 1024 "<eou>").

#include <filesystem>

#include "Sonaric/ASR/Streaming/EOU/StreamingChunkSize.hpp"

namespace eoutest {

// A chunk whose mean log-mel value is not above this is quiet.
inline constexpr double quietThreshold = -15.5;

// Writes the bundle folder (created) of one chunk size.
void writeRelease(const std::filesystem::path& folder, sonaric::StreamingChunkSize size);

}  // namespace eoutest
