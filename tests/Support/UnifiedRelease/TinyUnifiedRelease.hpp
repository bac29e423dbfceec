#pragma once
// A tiny release of the Parakeet unified model family for tests: the repository folder written with
// the CoreML stand-in's BundleWriter.
//
// The models (W = mel frames of the encoder's window, T = encoder frames, D = 4):
//   encoders   "mel" (1, 128, W), "mel_length" (1) -> "encoder" (1, 4, T): row 0 the mean of the
//              normalised log-mel over the bins and frames [8t, 8t + 8) (an int8 pooling matrix
//              dequantised at load), rows 1 and 2 zero, row 3 t; "encoder_length" = floor(mel_length / 8)
//   decoder    "targets" (1, 1), "target_length" (1), "h_in"/"c_in" (2, 1, 640) -> a real two-layer
//              LSTM of width 8 over an embedding of the token on the first 8 state elements (the other
//              632 pass through); "decoder" (1, 640, 1) holds the token in element 0, the LSTM output after it
//   joint      "encoder_step" (1, 4, 1), "decoder_step" (1, 640, 1) -> "token_id" (1): with e = row 0
//              and t = row 3 of the frame and p the last token, (t mod 5) + 1 when e > 0 and that is
//              not p, else blank 1024; "token_prob" (1): 0.875 for a token, 0.9375 for blank
// plus "vocab.json" (1 "▁one" ... 5 "▁five") and "metadata.json". Every streaming encoder of the four
// presets is written in both precisions' names, and the offline encoder in the int8 name.

#include <filesystem>

namespace unifiedtest {

inline constexpr float tokenProbability = 0.875f;

// Writes the repository folder (created).
void writeRelease(const std::filesystem::path& folder);

}  // namespace unifiedtest
