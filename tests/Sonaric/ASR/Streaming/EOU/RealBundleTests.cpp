// A tiny real release of the end-of-utterance recogniser, written with the CoreML stand-in's
// BundleWriter, served by the fake hub, installed and loaded through the hub, and run through the
// executor on generated audio. The models:
//   streaming_encoder  "encoded_output" [1, 2, 3]: in every frame, element 0 the chunk's mean
//                      log-mel value and element 1 the length cache, which counts the chunks run;
//                      "new_cache_last_channel_len" = length + 1; the other caches pass through
//   decoder            "decoder" [1, 640, 1]: the fed token in every element; "h_out" = h_in + 1
//   joint_decision     with e, c the frame's two elements and p the last token: quiet (e not above
//                      the threshold) gives the end token; loud gives (c mod 5) + 1, or blank when
//                      that was the last token
//   fused              decoder and joint in one model, the same answers
// The test works out the expected tokens itself from its own log-mel front end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Platform/CoreML/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

constexpr double quietThreshold = -15.5;
constexpr std::int64_t encoderFrames = 3;

BundleWriter::Var cube(BundleWriter::Function& f, const std::string& name, double value) {
    return f.constant(name, BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {value}));
}

void writeEncoder(const fs::path& bundle, std::int64_t melFrames, std::int64_t preCache) {
    BundleWriter writer;
    auto& f = writer.function();
    auto signal = f.input("audio_signal", DataType::fp32, {1, 128, melFrames});
    f.input("audio_length", DataType::int32, {1});
    auto pre = f.input("pre_cache", DataType::fp32, {1, 128, preCache});
    auto channel = f.input("cache_last_channel", DataType::fp32, {17, 1, 70, 512});
    auto time = f.input("cache_last_time", DataType::fp32, {17, 1, 512, 8});
    auto length = f.input("cache_last_channel_len", DataType::int32, {1});
    auto energy = f.op(
        "reduce_mean",
        {{"x", signal}, {"axes", BundleWriter::int32s({1, 2})}, {"keep_dims", BundleWriter::boolean(true)}}, "energy");
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto chunk = f.op("reshape", {{"x", lengthF}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "chunk");
    auto both = f.op(
        "concat",
        {{"values", std::vector<BundleWriter::Var>{energy, chunk}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
        "both");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 2, encoderFrames},
                                                        std::vector<double>(2 * encoderFrames, 1.0)));
    f.output(f.op("mul", {{"x", both}, {"y", ones}}, "encoded_output"));
    f.output(
        f.op("add", {{"x", length}, {"y", BundleWriter::scalar(DataType::int32, 1)}}, "new_cache_last_channel_len"));
    f.output(f.op("add", {{"x", pre}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_pre_cache"));
    f.output(f.op("add", {{"x", channel}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_cache_last_channel"));
    f.output(f.op("add", {{"x", time}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_cache_last_time"));
    writer.writeCompiled(bundle);
}

// The joint's answer from e, c and p (each [1, 1, 1]) as "token_id".
void answer(BundleWriter::Function& f, const BundleWriter::Var& e, const BundleWriter::Var& c,
            const BundleWriter::Var& p) {
    auto cycled = f.op("mod", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 5.0)}}, "cycled");
    auto candidate = f.op("add", {{"x", cycled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "candidate");
    auto loud = f.op("greater", {{"x", e}, {"y", BundleWriter::scalar(DataType::fp32, quietThreshold)}}, "loud");
    auto same = f.op("equal", {{"x", p}, {"y", candidate}}, "same");
    auto spoken =
        f.op("select", {{"cond", same}, {"a", cube(f, "blank", RnntDecoder::blankId)}, {"b", candidate}}, "spoken");
    auto token = f.op("select", {{"cond", loud}, {"a", spoken}, {"b", cube(f, "eou", RnntDecoder::eouId)}}, "token");
    f.output(f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("int32")}}, "token_id"));
}

std::pair<BundleWriter::Var, BundleWriter::Var> frameElements(BundleWriter::Function& f,
                                                              const BundleWriter::Var& step) {
    auto e =
        f.op("slice_by_index",
             {{"x", step}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}}, "e");
    auto c =
        f.op("slice_by_index",
             {{"x", step}, {"begin", BundleWriter::int32s({0, 1, 0})}, {"end", BundleWriter::int32s({1, 2, 1})}}, "c");
    return {e, c};
}

void writeDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto targets = f.input("targets", DataType::int32, {1, 1});
    f.input("target_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, 640});
    auto c = f.input("c_in", DataType::fp32, {1, 1, 640});
    auto token = f.op("cast", {{"x", targets}, {"dtype", BundleWriter::string("fp32")}}, "token");
    auto shaped = f.op("reshape", {{"x", token}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "token3");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 640, 1}, std::vector<double>(640, 1.0)));
    f.output(f.op("mul", {{"x", shaped}, {"y", ones}}, "decoder"));
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
    writer.writeCompiled(bundle);
}

void writeJoint(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto step = f.input("encoder_step", DataType::fp32, {1, 2, 1});
    auto decoderStep = f.input("decoder_step", DataType::fp32, {1, 640, 1});
    auto [e, c] = frameElements(f, step);
    auto p =
        f.op("slice_by_index",
             {{"x", decoderStep}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}},
             "p");
    answer(f, e, c, p);
    writer.writeCompiled(bundle);
}

void writeFused(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto targets = f.input("targets", DataType::int32, {1, 1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, 640});
    auto cIn = f.input("c_in", DataType::fp32, {1, 1, 640});
    auto step = f.input("encoder_step", DataType::fp32, {1, 2, 1});
    auto [e, c] = frameElements(f, step);
    auto token = f.op("cast", {{"x", targets}, {"dtype", BundleWriter::string("fp32")}}, "token");
    auto p = f.op("reshape", {{"x", token}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "p");
    answer(f, e, c, p);
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", cIn}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
    writer.writeCompiled(bundle);
}

void writeRelease(const fs::path& folder, StreamingChunkSize size) {
    const auto p = properties(size);
    fs::create_directories(folder);
    writeEncoder(folder / "streaming_encoder.mlmodelc", p.melFrames, p.preCacheSize);
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint_decision.mlmodelc");
    writeFused(folder / "decoder_joint_decision_fused.mlmodelc");
    platform::FileIO::writeFile(
        folder / "vocab.json",
        R"({"1": "▁one", "2": "▁two", "3": "▁three", "4": "▁four", "5": "▁five", "1024": "<eou>"})");
}

// What the release says for `audio`: the chunk loop, the joint's rule and the debounce, worked out
// from the test's own front end.
struct Expected {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> eouMs;
    std::int64_t chunks = 0;
};

Expected expect(const std::vector<float>& audio, StreamingChunkSize size, std::int64_t debounceMs) {
    const auto p = properties(size);
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                            false);
    Expected out;
    std::int64_t last = RnntDecoder::blankId;
    std::int64_t first = -1;  // -1: no end of utterance pending
    bool confirmed = false;
    const auto msPerFrame = std::llround(double(p.shiftSamples) * 1000.0 / double(p.validOutputLen * 16000));
    for (std::size_t start = 0; start + std::size_t(p.chunkSamples) <= audio.size();
         start += std::size_t(p.shiftSamples)) {
        const auto features =
            mel.computeFlat(std::span<const float>(audio).subspan(start, std::size_t(p.chunkSamples)), 0);
        double sum = 0;
        for (float v : features.mel) sum += v;
        const double e = sum / double(features.mel.size());
        EXPECT_GT(std::abs(e - quietThreshold), 1e-3) << "chunk " << out.chunks << " is too close to the threshold";
        const std::int64_t candidate = out.chunks % 5 + 1;
        std::size_t before = out.tokens.size();
        if (e > quietThreshold) {
            if (last != candidate) {
                out.tokens.push_back(candidate);
                out.times.push_back(out.chunks * p.validOutputLen * msPerFrame);
                last = candidate;
            }
        }
        const std::int64_t now = (out.chunks + 1) * p.shiftSamples;
        const bool found = e <= quietThreshold;
        if (out.tokens.size() > before) {
            first = -1;
        } else if (first >= 0 || found) {
            if (first < 0) first = now;
            if (!confirmed && (now - first) * 1000 / 16000 >= debounceMs) {
                confirmed = true;
                out.eouMs.push_back(now * 1000 / 16000);
            }
        }
        ++out.chunks;
    }
    return out;
}

class RealBundleTest : public repotest::RepositoryTest {};

TEST_F(RealBundleTest, InstallsFromTheHubAndTranscribesLiveAudio) {
    const fs::path staging = directory / "staging";
    for (StreamingChunkSize size : allStreamingChunkSizes)
        writeRelease(staging / std::string(properties(size).modelSubdirectory), size);
    const Repo repo = Repo::parakeetEou160;
    hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(repo)), std::string(revision(repo))));

    // 1 s of tone, 1.5 s of silence, 0.5 s of tone, then silence.
    std::vector<float> audio(16000 * 5, 0.0f);
    for (std::size_t i = 0; i < audio.size(); ++i)
        if (i < 16000 || (i >= 40000 && i < 48000)) audio[i] = 0.5f * std::sin(0.2f * float(i));
    Expected expected;

    auto transcribe = [&](StreamingEouAsrManager& asr) {
        std::vector<std::string> partials, eous;
        asr.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
        asr.setEouCallback([&](const std::string& t) { eous.push_back(t); });
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            asr.appendSamples(std::span<const float>(audio).subspan(at, 1600));
            asr.processBufferedAudio();
        }
        EXPECT_EQ(asr.processedChunks(), expected.chunks);
        EXPECT_EQ(asr.getTokenIds(), expected.tokens);
        EXPECT_EQ(asr.getTokenTimestampsMs(), expected.times);
        EXPECT_EQ(asr.getEouTimestampsMs(), expected.eouMs);
        EXPECT_EQ(eous.size(), expected.eouMs.size());
        EXPECT_EQ(partials.size(), expected.tokens.size());
        std::string text;
        const char* words[] = {"", "one", "two", "three", "four", "five"};
        for (auto id : expected.tokens) text += (text.empty() ? "" : " ") + std::string(words[id]);
        EXPECT_EQ(asr.getPartialTranscript(), text);
        EXPECT_EQ(asr.finish(), text);
        EXPECT_EQ(asr.processedChunks(), expected.chunks + 1);
    };

    // The hub installs each size's four required files (the fused bundle is not one of them).
    ::unsetenv("VEXA_EOU_FUSED");
    for (StreamingChunkSize size : allStreamingChunkSizes) {
        SCOPED_TRACE(std::string(properties(size).modelSubdirectory));
        expected = expect(audio, size, 320);
        ASSERT_FALSE(expected.tokens.empty());
        StreamingEouAsrManager asr({}, size, 320);
        asr.loadModels(directory / "models", std::nullopt);
        transcribe(asr);
    }
    expected = expect(audio, StreamingChunkSize::ms160, 320);
    ASSERT_FALSE(expected.eouMs.empty());
    const fs::path folder = directory / "models/parakeet-eou-streaming/160ms";
    EXPECT_TRUE(fs::is_regular_file(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "decoder_joint_decision_fused.mlmodelc"));

    // Without the fused bundle only the exact setting "1" warns, naming the folder; loading succeeds.
    const std::string warning = "VEXA_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                folder.string() + "; using reference decoder+joint path";
    for (const char* setting : {"true", "2", "1"}) {
        ::setenv("VEXA_EOU_FUSED", setting, 1);
        StreamingEouAsrManager asr({}, StreamingChunkSize::ms160);
        asr.loadModels(folder);
        EXPECT_EQ(logged(warning, "StreamingEOU"), std::string(setting) == "1") << setting;
    }

    // With the fused bundle in place, the same audio gives the same result through it.
    fs::copy(staging / "160ms/decoder_joint_decision_fused.mlmodelc", folder / "decoder_joint_decision_fused.mlmodelc",
             fs::copy_options::recursive);
    {
        StreamingEouAsrManager asr({}, StreamingChunkSize::ms160, 320);
        asr.loadModels(folder);
        EXPECT_TRUE(
            logged("VEXA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)", "StreamingEOU"));
        transcribe(asr);
    }
    ::unsetenv("VEXA_EOU_FUSED");
}

}  // namespace
}  // namespace sonaric
