/*
 * Builds a tiny streaming speech release whose Core ML encoder, decoder, joint, fused
 * decoder-joint and preprocessor compute a token rule simple enough to recompute in C++, and
 * predicts what that release transcribes. The encoder turns each chunk into four rows per encoder
 * frame: pooled energy, length cache, cache means and frame index. answer() turns a frame and the
 * last token into logits peaked at one id. referenceToken states the same rule, and expect replays
 * the audio through the same mel front end, cache carry-over and chunk counter to give the tokens,
 * text, partials and start times.
 */
#include "tests/Support/NemotronRelease/TinyNemotronRelease.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "tests/Support/CoreML/BundleFragments.hpp"

namespace nemotrontest {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using sonaric::NemotronChunkSize;
using sonaric::NemotronStreamingConfig;
using Var = BundleWriter::Var;

// The number of rows in the encoder output, one per quantity answer() reads; it is also the
// configured encoder dimension.
constexpr std::int64_t width = 4;

std::int64_t frameCount(const NemotronStreamingConfig& c) {
    // One encoder frame per eight mel frames, rounded down; a chunk of 16 mel frames would give 2
    // encoder frames.
    return c.chunkMelFrames / 8;
}

Var ones(BundleWriter::Function& f, const std::string& name, std::vector<std::int64_t> shape) {
    // The constant needs one value per element, so the product of the shape sizes it: {1, 8, 1}
    // gives 8 ones.
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return f.constant(name, BundleWriter::tensor(DataType::fp32, std::move(shape),
                                                 std::vector<double>(static_cast<std::size_t>(n), 1.0)));
}

Var plus(BundleWriter::Function& f, const Var& x, DataType type, double value, const std::string& name) {
    // Adds a scalar of the given type. With 1.0 it steps a state on each call; with 0.0 it copies
    // a tensor to a named output.
    return f.op("add", {{"x", x}, {"y", BundleWriter::scalar(type, value)}}, name);
}

// A (1, 1, 1) mean of every element of `x`.
Var meanCube(BundleWriter::Function& f, const Var& x, std::size_t rank, const std::string& name) {
    // Every axis is reduced, so the rank alone decides the list: a rank-4 cache gives axes 0 to 3
    // and one scalar, which is reshaped to broadcast against (1, 1, T).
    std::vector<std::int32_t> axes(rank);
    for (std::size_t i = 0; i < rank; ++i) axes[i] = static_cast<std::int32_t>(i);
    auto mean = f.op("reduce_mean",
                     {{"x", x}, {"axes", BundleWriter::int32s(axes)}, {"keep_dims", BundleWriter::boolean(false)}},
                     name + "_scalar");
    return f.op("reshape", {{"x", mean}, {"shape", BundleWriter::int32s({1, 1, 1})}}, name);
}

void writeEncoder(const fs::path& bundle, const NemotronStreamingConfig& c) {
    const std::int64_t W = c.totalMelFrames, T = frameCount(c);
    BundleWriter writer;
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, c.melFeatures, W});
    f.input("mel_length", DataType::int32, {1});
    auto channel = f.input("cache_channel", DataType::fp32, c.cacheChannelShape);
    auto time = f.input("cache_time", DataType::fp32, c.cacheTimeShape);
    auto length = f.input("cache_len", DataType::int32, {1});

    // Row 0: frame energies of mel frames [8t + 2, 8t + 10).
    auto row0 = coreml::testing::pooledFrameEnergies(f, mel, W, T, 2);
    // Row 1: the length cache; row 2: the channel and time caches' means; row 3: the frame index.
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto lengthCube = f.op("reshape", {{"x", lengthF}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "length_cube");
    // Multiplying the (1, 1, 1) cube by ones spreads one value across all T frames; row 2 does the
    // same.
    auto row1 = f.op("mul", {{"x", lengthCube}, {"y", ones(f, "ones_t1", {1, 1, T})}}, "row1");
    auto sum = f.op("add",
                    {{"x", meanCube(f, channel, c.cacheChannelShape.size(), "channel_mean")},
                     {"y", meanCube(f, time, c.cacheTimeShape.size(), "time_mean")}},
                    "cache_sum");
    auto row2 = f.op("mul", {{"x", sum}, {"y", ones(f, "ones_t2", {1, 1, T})}}, "row2");
    std::vector<double> index(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) index[static_cast<std::size_t>(t)] = static_cast<double>(t);
    auto row3 = f.constant("row3", BundleWriter::tensor(DataType::fp32, {1, 1, T}, index));
    // The concat along axis 1 stacks the four rows into (1, width, T); the joint and fused bundles
    // each take one column of it.
    f.output(
        f.op("concat",
             {{"values", std::vector<Var>{row0, row1, row2, row3}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
             "encoded"));
    // Each cache comes back one larger than it went in. The channel and time means therefore each
    // rise by one per call when the outputs are fed back.
    f.output(plus(f, channel, DataType::fp32, 1.0, "cache_channel_out"));
    f.output(plus(f, time, DataType::fp32, 1.0, "cache_time_out"));
    f.output(plus(f, length, DataType::int32, 1.0, "cache_len_out"));
    writer.writeCompiled(bundle);
}

Var slice(BundleWriter::Function& f, const Var& x, std::int32_t row, const std::string& name) {
    // Takes element (0, row, 0) as a (1, 1, 1) tensor: row r of an encoder frame, or, with row 0,
    // the first element of the decoder output.
    return f.op(
        "slice_by_index",
        {{"x", x}, {"begin", BundleWriter::int32s({0, row, 0})}, {"end", BundleWriter::int32s({1, row + 1, 1})}}, name);
}

// "logits" (1, 1, blank + 1) = -|id - answer| from the frame and the last token p (1, 1, 1).
void answer(BundleWriter::Function& f, const Var& frame, const Var& p, const NemotronStreamingConfig& c) {
    const auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(c.blankIdx)}));
    auto e = slice(f, frame, 0, "e");
    auto s = f.op("add",
                  {{"x", f.op("add", {{"x", slice(f, frame, 1, "len")}, {"y", slice(f, frame, 2, "sum")}}, "ls")},
                   {"y", slice(f, frame, 3, "t")}},
                  "lst");
    // The sum is cycled into 0..4 and shifted to 1..5, the ids the tokenizer names words for. For
    // example, length 1, sum 0 and frame 2 give 3, so the candidate is 4.
    auto cycled = f.op("mod", {{"x", s}, {"y", BundleWriter::scalar(DataType::fp32, 5.0)}}, "cycled");
    auto candidate = plus(f, cycled, DataType::fp32, 1.0, "candidate");
    auto loud = f.op("greater", {{"x", e}, {"y", BundleWriter::scalar(DataType::fp32, quietThreshold)}}, "loud");
    auto same = f.op("equal", {{"x", p}, {"y", candidate}}, "same");
    // A candidate equal to the previous token p becomes blank, so equal consecutive candidates are
    // not both emitted; a quiet frame is blank whatever the candidate.
    auto spoken = f.op("select", {{"cond", same}, {"a", blankCube}, {"b", candidate}}, "spoken");
    auto chosen = f.op("select", {{"cond", loud}, {"a", spoken}, {"b", blankCube}}, "chosen");
    std::vector<double> ids(static_cast<std::size_t>(c.blankIdx + 1));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<double>(i);
    auto range = f.constant("ids", BundleWriter::tensor(DataType::fp32, {1, 1, c.blankIdx + 1}, ids));
    // The logits are minus the distance from the chosen id, so over ids 0 to blankIdx the score is
    // 0 only at the chosen id and negative elsewhere, which makes the chosen id the argmax.
    auto distance = f.op("abs", {{"x", f.op("sub", {{"x", range}, {"y", chosen}}, "diff")}}, "distance");
    f.output(f.op("mul", {{"x", distance}, {"y", BundleWriter::scalar(DataType::fp32, -1.0)}}, "logits"));
}

Var tokenCube(BundleWriter::Function& f, const Var& token) {
    auto asFloat = f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("fp32")}}, "token_f");
    return f.op("reshape", {{"x", asFloat}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "p");
}

struct StateInputs {
    Var token, h, c;
};

StateInputs stateInputs(BundleWriter::Function& f, const NemotronStreamingConfig& c) {
    auto token = f.input("token", DataType::int32, {1, 1});
    f.input("token_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {c.decoderLayers, 1, c.decoderHidden});
    auto cell = f.input("c_in", DataType::fp32, {c.decoderLayers, 1, c.decoderHidden});
    return {token, h, cell};
}

void writeDecoder(const fs::path& bundle, const NemotronStreamingConfig& c) {
    BundleWriter writer;
    auto& f = writer.function();
    auto in = stateInputs(f, c);
    // decoder_out repeats the token value in every hidden element, so the joint's slice of row 0
    // recovers the last token from it.
    f.output(
        f.op("mul", {{"x", tokenCube(f, in.token)}, {"y", ones(f, "ones_h", {1, c.decoderHidden, 1})}}, "decoder_out"));
    // h grows by one on each call, while c passes through unchanged.
    f.output(plus(f, in.h, DataType::fp32, 1.0, "h_out"));
    f.output(plus(f, in.c, DataType::fp32, 0.0, "c_out"));
    writer.writeCompiled(bundle);
}

void writeJoint(const fs::path& bundle, const NemotronStreamingConfig& c) {
    BundleWriter writer;
    auto& f = writer.function();
    auto frame = f.input("encoder", DataType::fp32, {1, width, 1});
    auto decoder = f.input("decoder", DataType::fp32, {1, c.decoderHidden, 1});
    answer(f, frame, slice(f, decoder, 0, "p"), c);
    writer.writeCompiled(bundle);
}

void writeFused(const fs::path& bundle, const NemotronStreamingConfig& c) {
    BundleWriter writer;
    auto& f = writer.function();
    auto in = stateInputs(f, c);
    auto frame = f.input("encoder", DataType::fp32, {1, width, 1});
    // Applies the same rule as the joint, but takes the token straight from its input instead of
    // through a decoder output.
    answer(f, frame, tokenCube(f, in.token), c);
    f.output(plus(f, in.h, DataType::fp32, 1.0, "h_out"));
    f.output(plus(f, in.c, DataType::fp32, 0.0, "c_out"));
    writer.writeCompiled(bundle);
}

void writePreprocessor(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio_signal", DataType::fp32, {1, 16});
    // Adding zero returns the 16 input samples unchanged under the name "mel".
    f.output(plus(f, audio, DataType::fp32, 0.0, "mel"));
    writer.writeCompiled(bundle);
}

std::string shapeJson(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string metadataJson(const NemotronStreamingConfig& c) {
    auto entry = [](const char* key, std::int64_t value) {
        return "\"" + std::string(key) + "\": " + std::to_string(value) + ", ";
    };
    // Each entry ends with ", ", which is why the two shape keys follow without a separator of
    // their own; the last shape closes the object.
    return "{" + entry("sample_rate", c.sampleRate) + entry("mel_features", c.melFeatures) +
           entry("chunk_mel_frames", c.chunkMelFrames) + entry("chunk_ms", c.chunkMs) +
           entry("pre_encode_cache", c.preEncodeCache) + entry("total_mel_frames", c.totalMelFrames) +
           entry("vocab_size", c.vocabSize) + entry("blank_idx", c.blankIdx) + entry("encoder_dim", c.encoderDim) +
           entry("decoder_hidden", c.decoderHidden) + entry("decoder_layers", c.decoderLayers) +
           "\"cache_channel_shape\": " + shapeJson(c.cacheChannelShape) +
           ", \"cache_time_shape\": " + shapeJson(c.cacheTimeShape) + "}";
}

}  // namespace

NemotronStreamingConfig releaseConfig(NemotronChunkSize size) {
    NemotronStreamingConfig c;
    // The 2240 ms size keeps the config's defaults; every other size sets its chunk length and the
    // small dimensions below.
    if (size == NemotronChunkSize::ms2240) return c;
    c.chunkMs = sonaric::rawValue(size);
    // Ten milliseconds per mel frame: a 160 ms chunk would give 16 mel frames, and the window then
    // adds the pre-encode cache on top.
    c.chunkMelFrames = c.chunkMs / 10;
    c.totalMelFrames = c.chunkMelFrames + c.preEncodeCache;
    c.vocabSize = 8;
    // blankIdx equals vocabSize, so the logits have vocabSize + 1 entries and the blank sits past
    // the word ids.
    c.blankIdx = 8;
    c.encoderDim = width;
    c.decoderHidden = 8;
    c.cacheChannelShape = {1, 2, 4, 8};
    c.cacheTimeShape = {1, 2, 8, 2};
    return c;
}

void writeRelease(const fs::path& folder, NemotronChunkSize size) {
    const auto c = releaseConfig(size);
    fs::create_directories(folder / "encoder");
    writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", c);
    writeDecoder(folder / "decoder.mlmodelc", c);
    writeJoint(folder / "joint.mlmodelc", c);
    writeFused(folder / "decoder_joint.mlmodelc", c);
    writePreprocessor(folder / "preprocessor.mlmodelc");
    platform::FileIO::writeFile(folder / "metadata.json", metadataJson(c));
    platform::FileIO::writeFile(
        folder / "tokenizer.json",
        R"({"0": "<unk>", "1": "▁one", "2": "▁two", "3": "▁three", "4": "▁four", "5": "▁five", ")" +
            std::to_string(c.blankIdx) + R"(": "<blank>"})");
}

std::int64_t referenceToken(float energy, std::int64_t lengthCache, std::int64_t cacheSum, std::int64_t frame,
                            std::int64_t lastToken, std::int64_t blank) {
    // Written as not-greater, so a NaN energy counts as quiet, just as the graph's greater test is
    // false for it.
    if (!(energy > quietThreshold)) return blank;
    // Mirrors answer(): for length cache 1, cache sum 0 and frame 2, the result is (1 + 0 + 2) % 5
    // + 1 = 4.
    const std::int64_t candidate = (lengthCache + cacheSum + frame) % 5 + 1;
    return candidate == lastToken ? blank : candidate;
}

Expected expect(const std::vector<std::vector<float>>& utterances, NemotronChunkSize size) {
    const auto c = releaseConfig(size);
    const std::int64_t M = c.melFeatures, W = c.totalMelFrames, P = c.preEncodeCache, T = frameCount(c);
    const auto S = static_cast<std::size_t>(c.chunkSamples());
    sonaric::AudioMelSpectrogram front(16000, M, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                       sonaric::AudioMelSpectrogram::LogFloorMode::additive, false);
    const char* words[] = {"", "one", "two", "three", "four", "five"};
    Expected out;
    std::vector<float> cache;  // frame-major, `cached` frames
    // The cache, the last token and the frame base carry over from one utterance to the next, as
    // the chunk counter in out does. Starting from blankIdx means the first candidate never
    // matches it.
    std::int64_t cached = 0, last = c.blankIdx, frameBase = 0;
    for (const auto& audio : utterances) {
        Expected::Utterance u;
        std::vector<float> padded = audio;
        // Zero-pads to whole chunks: if S were 2560, then 3000 samples would become 5120, which is
        // two chunks.
        padded.resize((padded.size() + S - 1) / S * S, 0.0f);
        for (std::size_t start = 0; start < padded.size(); start += S) {
            const auto mel = front.computeFlatTransposed(std::span<const float>(padded).subspan(start, S), 0.0f);
            const std::int64_t F = mel.numFrames;
            std::vector<double> bandMean(static_cast<std::size_t>(W), 0.0);
            auto frameMean = [&](const float* frame) {
                double s = 0;
                for (std::int64_t m = 0; m < M; ++m) s += frame[m];
                return s / static_cast<double>(M);
            };
            // Fills the window's mean per mel frame: the previous chunk's kept frames go first,
            // this chunk's frames start at P, and positions with no data stay zero.
            for (std::int64_t f = 0; f < cached; ++f) bandMean[static_cast<std::size_t>(f)] = frameMean(&cache[f * M]);
            for (std::int64_t f = 0; f < std::min(W - P, F); ++f)
                bandMean[static_cast<std::size_t>(P + f)] = frameMean(&mel.mel[static_cast<std::size_t>(f * M)]);
            const std::int64_t n = out.chunks;
            bool emitted = false;
            for (std::int64_t t = 0; t < T; ++t) {
                double e = 0;
                // Uses the same eight frames, from 8t + 2 up to 8t + 10, that the encoder pools
                // into row 0.
                for (std::int64_t k = 8 * t + 2; k < 8 * t + 10; ++k) e += bandMean[static_cast<std::size_t>(k)];
                e /= 8.0;
                // Records the smallest gap between any energy and the threshold, which is the
                // margin by which a quiet or loud decision could flip.
                out.closestEnergy = std::min(out.closestEnergy, static_cast<float>(std::abs(e - quietThreshold)));
                // Chunk n has a length cache of n + 1 and a cache sum of 2n, matching the
                // encoder's one-per-call step on each cache.
                const auto token = referenceToken(static_cast<float>(e), n + 1, 2 * n, t, last, c.blankIdx);
                if (token == c.blankIdx) continue;
                u.tokens.push_back(token);
                // Each encoder frame spans 0.08 s, counted from the first chunk of the first
                // utterance, because frameBase never resets.
                u.startTimes.push_back(static_cast<double>(frameBase + t) * 0.08);
                u.text += (u.text.empty() ? "" : " ") + std::string(words[token]);
                last = token;
                emitted = true;
            }
            // A partial is the text so far, recorded only after chunks that added a token.
            if (emitted) u.partials.push_back(u.text);
            // Keeps this chunk's last P mel frames (or all of them, if there are fewer) for the
            // next window.
            cached = std::min(F, P);
            cache.assign(mel.mel.begin() + (F - cached) * M, mel.mel.begin() + F * M);
            frameBase += T;
            ++out.chunks;
        }
        out.utterances.push_back(std::move(u));
    }
    return out;
}

}  // namespace nemotrontest
