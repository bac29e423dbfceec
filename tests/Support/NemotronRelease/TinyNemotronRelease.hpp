#pragma once
// A tiny release of the English Nemotron streaming recogniser for tests: the bundle folder of one
// chunk size written with the CoreML stand-in's BundleWriter, and the reference of what it computes,
// so that tests check transcripts against values worked out independently of the recogniser.
//
// The models (W = total mel frames, T = chunk mel frames / 8, D = 4):
//   encoder/encoder_int8  "mel" (1, 128, W), "mel_length", "cache_channel", "cache_time", "cache_len"
//                         -> "encoded" (1, 4, T): row 0 the mean log-mel of input frames
//                         [8t + 2, 8t + 10) (an int8 pooling matrix dequantised at load), row 1 the
//                         length cache, row 2 the means of the channel and time caches added, row 3
//                         t; "cache_*_out" = the cache + 1, so the caches count the chunks run
//   decoder               "token" (1, 1), "token_length", "h_in"/"c_in" (layers, 1, hidden) ->
//                         "decoder_out" (1, hidden, 1): the token in every element; "h_out" = h_in + 1
//   joint                 "encoder" (1, 4, 1), "decoder" (1, hidden, 1) -> "logits" (1, 1, blank + 1)
//                         peaking at the answer of referenceToken
//   decoder_joint         the decoder and the joint in one model, the same answers
//   preprocessor          a pass-through the recogniser never loads (the catalogue lists it)
// plus "tokenizer.json" (1 "▁one" ... 5 "▁five") and "metadata.json" with the configuration.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/ASR/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronStreamingConfig.hpp"

namespace nemotrontest {

inline constexpr float quietThreshold = -8.0f;

// The configuration each chunk size's bundle is written with: the 2240 ms bundle has the default
// configuration's numbers throughout; the other two have small caches (1, 2, 4, 8) and (1, 2, 8, 2),
// a decoder of 2 x 8 and blank id 8.
sonaric::NemotronStreamingConfig releaseConfig(sonaric::NemotronChunkSize size);

// Writes the bundle folder (created) of `size`.
void writeRelease(const std::filesystem::path& folder, sonaric::NemotronChunkSize size);

// The joint's answer for an encoder frame (energy e, length cache, cache sum, frame index) after
// `lastToken`: the candidate ((length + sum + t) mod 5) + 1 when e is above the threshold and the
// candidate is not the last token, else blank.
std::int64_t referenceToken(float energy, std::int64_t lengthCache, std::int64_t cacheSum, std::int64_t frame,
                            std::int64_t lastToken, std::int64_t blank);

// What the release transcribes: the recogniser's chunk loop over `utterances`, each ended by a
// finish (its tail zero-padded to a whole chunk), the stream carried across them.
struct Expected {
    struct Utterance {
        std::vector<std::int64_t> tokens;
        std::vector<double> startTimes;
        std::vector<std::string> partials;  // one per chunk that emitted tokens
        std::string text;
    };
    std::vector<Utterance> utterances;
    std::int64_t chunks = 0;
    // The smallest distance of a frame energy from the threshold (a test wants it clear of 0).
    float closestEnergy = 1e9f;
};
Expected expect(const std::vector<std::vector<float>>& utterances, sonaric::NemotronChunkSize size);

}  // namespace nemotrontest
