/*
 * Runs the two audio models after token generation. runChatterboxFlow pads prompt and speech
 * tokens into the token bucket and draws the flow noise. runChatterboxVocoder cuts the generated
 * frames out of the flow mel, draws phases and noise, and runs the vocoder. finishChatterboxAudio
 * trims the samples and fades them in. All randomness comes from one caller-owned state advanced
 * in a fixed order, so reordering any draw changes every later value. renderChatterboxSpeech
 * chains the stages and times each one.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxAudioStages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace {

// The single-precision π the phases and the fade are computed with.
constexpr float singlePi = 3.1415925f;
constexpr std::int64_t samplesPerFrame = chatterboxSamplesPerMelFrame;

[[noreturn]] void refuse(const std::string& message) {
    throw ChatterboxError::processingFailed(message);
}

}  // namespace

// This is the cosine branch of the Box–Muller transform. Each call consumes two uniform draws and
// drops the sine partner, so n Gaussians advance the state by 2n draws. The 1e-12 floor keeps the
// logarithm finite when u1 is 0.
float chatterboxGaussian(std::uint64_t& state) noexcept {
    const double u1 = chatterboxUniform(state);
    const double u2 = chatterboxUniform(state);
    constexpr double twoPi = 6.283185307179586;
    return static_cast<float>(std::cos(twoPi * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))));
}

std::shared_ptr<coreml::MLMultiArray> runChatterboxFlow(const coreml::MLModel& flow,
                                                        const ChatterboxTables::Voice& voice,
                                                        std::span<const std::int32_t> speechTokens,
                                                        std::uint64_t& state, const ChatterboxAudioBuckets& buckets) {
    const auto P = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto N = static_cast<std::int64_t>(speechTokens.size());
    const std::int64_t B = buckets.tokenBucket;
    const std::int64_t M = buckets.melFrames;
    if (N < 1) refuse("flow needs at least one speech token");
    if (P + N > B) refuse("flow tokens " + std::to_string(P + N) + " exceed the bucket of " + std::to_string(B));
    // Each token spans two mel frames: 150 prompt and 200 speech tokens fill 350 of the 500 token
    // slots and 700 of the 1000 frames.
    if (2 * (P + N) > M) refuse("flow frames exceed the mel bucket of " + std::to_string(M));
    if (voice.promptFeat.values.size() > static_cast<std::size_t>(M * chatterboxMelBands))
        refuse("voice prompt frames exceed the mel bucket");
    if (voice.embedding.size() != static_cast<std::size_t>(chatterboxEmbeddingSize))
        refuse("voice embedding holds " + std::to_string(voice.embedding.size()) + " values, expected 192");

    // Tokens are zero-padded to the bucket; token_len and prompt_len pass the real counts
    // alongside.
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(B), 0);
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokens.begin());
    std::copy(speechTokens.begin(), speechTokens.end(), tokens.begin() + P);
    const std::int32_t tokenLength = static_cast<std::int32_t>(P + N);
    const std::int32_t promptLength = static_cast<std::int32_t>(P);

    // promptFeat is frame-major, [1, M, 80], unlike z and the vocoder mel.
    std::vector<float> promptFeat(static_cast<std::size_t>(M * chatterboxMelBands), 0.0f);
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat.begin());

    // z is band-major, [1, 80, M], with frame f of band b at b × M + f. Only the first 2(P + N)
    // frames of each band are drawn, band by band, so 80 × 2(P + N) Gaussians are consumed and the
    // padding stays zero.
    std::vector<float> z(static_cast<std::size_t>(chatterboxMelBands * M), 0.0f);
    for (std::int64_t b = 0; b < chatterboxMelBands; ++b)
        for (std::int64_t f = 0; f < 2 * (P + N); ++f)
            z[static_cast<std::size_t>(b * M + f)] = chatterboxGaussian(state);

    using SynthesisRuntime::makeFloat32MultiArray;
    using SynthesisRuntime::makeInt32MultiArray;
    const std::int64_t tokensShape[] = {1, B};
    const std::int64_t scalarShape[] = {1};
    const std::int64_t featShape[] = {1, M, chatterboxMelBands};
    const std::int64_t embeddingShape[] = {1, chatterboxEmbeddingSize};
    const std::int64_t zShape[] = {1, chatterboxMelBands, M};
    SynthesisRuntime::FeatureArrays inputs{
        {"tokens", makeInt32MultiArray(tokens, tokensShape)},
        {"token_len", makeInt32MultiArray(std::span(&tokenLength, 1), scalarShape)},
        {"prompt_len", makeInt32MultiArray(std::span(&promptLength, 1), scalarShape)},
        {"prompt_feat", makeFloat32MultiArray(promptFeat, featShape)},
        {"embedding", makeFloat32MultiArray(voice.embedding, embeddingShape)},
        {"z", makeFloat32MultiArray(z, zShape)},
    };
    const auto prediction = SynthesisRuntime::predictTimed(flow, inputs);
    auto mel = SynthesisRuntime::outputArray(*prediction.outputs, "mel");
    if (!mel) refuse("flow output missing");
    return mel;
}

std::vector<float> runChatterboxVocoder(const coreml::MLModel& vocoder, const coreml::MLMultiArray& flowMel,
                                        std::int64_t promptFrames, std::int64_t generatedFrames, std::uint64_t& state,
                                        const ChatterboxAudioBuckets& buckets) {
    const std::int64_t M = buckets.melFrames;
    const std::vector<float> flowValues = readFloats(flowMel);
    // The flow mel is read as band-major, 80 rows of M frames each, the same layout as z.
    if (static_cast<std::int64_t>(flowValues.size()) < chatterboxMelBands * M)
        refuse("flow mel holds " + std::to_string(flowValues.size()) + " values, expected " +
               std::to_string(chatterboxMelBands * M));
    if (promptFrames < 0 || generatedFrames < 1 || promptFrames + generatedFrames > M)
        refuse("vocoder frames outside the flow mel");

    std::vector<float> mel(static_cast<std::size_t>(chatterboxMelBands * M), 0.0f);
    // Each band's generated frames move to the start of its row, dropping the prompt frames. With
    // promptFrames 300 and generatedFrames 400, values b × M + 300 through b × M + 699 land from b
    // × M onward, and the rest of the row stays zero.
    for (std::int64_t b = 0; b < chatterboxMelBands; ++b) {
        const auto from = flowValues.begin() + b * M + promptFrames;
        std::copy(from, from + generatedFrames, mel.begin() + b * M);
    }

    std::vector<float> phases(static_cast<std::size_t>(chatterboxVocoderHarmonics), 0.0f);
    // Phase 0 stays 0. The other eight phases take one uniform draw each, mapped onto -π to π.
    for (std::size_t k = 1; k < phases.size(); ++k) {
        const float u = static_cast<float>(chatterboxUniform(state));
        phases[k] = (2.0f * u) * singlePi - singlePi;
    }

    // The largest input (8,640,000 values at the extended size): drawn straight into its array.
    const std::int64_t noiseLength = M * samplesPerFrame;
    auto noise = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{1, chatterboxVocoderHarmonics, noiseLength}, coreml::MLMultiArrayDataType::Float32);
    auto* noiseValues = static_cast<float*>(noise->dataPointer());
    for (std::int64_t i = 0; i < noise->count(); ++i) noiseValues[i] = chatterboxGaussian(state);

    const std::int64_t melShape[] = {1, chatterboxMelBands, M};
    const std::int64_t phaseShape[] = {1, chatterboxVocoderHarmonics, 1};
    SynthesisRuntime::FeatureArrays inputs{
        {"mel", SynthesisRuntime::makeFloat32MultiArray(mel, melShape)},
        {"phase_vec", SynthesisRuntime::makeFloat32MultiArray(phases, phaseShape)},
        {"noise", std::move(noise)},
    };
    const auto prediction = SynthesisRuntime::predictTimed(vocoder, inputs);
    // Drops this function's references to the inputs, the large noise array among them, before the
    // output is read and converted.
    inputs.clear();
    const auto audio = SynthesisRuntime::outputArray(*prediction.outputs, "audio");
    if (!audio) refuse("vocoder output missing");
    std::vector<float> samples = readFloats(*audio);
    finishChatterboxAudio(samples, generatedFrames);
    return samples;
}

void renderChatterboxSpeech(const coreml::MLModel& flow, const coreml::MLModel& vocoder,
                            const ChatterboxTables::Voice& voice, std::span<const std::int32_t> speechTokens,
                            std::uint64_t& state, const ChatterboxAudioBuckets& buckets,
                            ChatterboxSynthesisResult& result) {
    using Clock = std::chrono::steady_clock;
    const auto promptTokens = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto generated = static_cast<std::int64_t>(speechTokens.size());
    const auto flowStart = Clock::now();
    const auto mel = runChatterboxFlow(flow, voice, speechTokens, state, buckets);
    result.flowSeconds = platform::secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // The frame counts are twice the token counts, matching the two frames per token the flow was
    // given.
    result.samples = runChatterboxVocoder(vocoder, *mel, 2 * promptTokens, 2 * generated, state, buckets);
    result.vocoderSeconds = platform::secondsSince(vocoderStart);
}

void finishChatterboxAudio(std::vector<float>& samples, std::int64_t generatedFrames) {
    // A negative frame count trims to nothing. Output shorter than the wanted length is not
    // padded.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(generatedFrames, 0) * samplesPerFrame);
    if (samples.size() > wanted) samples.resize(wanted);
    // The first 480 samples are zeroed, or all of them when the output is shorter than that.
    const std::size_t onset = std::min<std::size_t>(samples.size(), samplesPerFrame);
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(onset), 0.0f);
    // A raised-cosine fade over samples 480 to 959. The gain, (1 + cos(π − iπ/479)) / 2, is 0 at i
    // = 0, about 0.5 at i = 240 and 1 at i = 479.
    for (std::size_t i = 0; i < samplesPerFrame && samplesPerFrame + i < samples.size(); ++i) {
        const float gain = (1.0f + std::cos(static_cast<float>(i) * singlePi / -479.0f + singlePi)) * 0.5f;
        samples[samplesPerFrame + i] *= gain;
    }
}

}  // namespace sonaric
