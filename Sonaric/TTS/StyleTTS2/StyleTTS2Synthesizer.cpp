#include "Sonaric/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include <string>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2StageRunner.hpp"

namespace sonaric {

namespace {

using StyleTTS2MultiArray::adoptFloat32;
using StyleTTS2MultiArray::makeFloat32;
using StyleTTS2MultiArray::makeInt32;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t melBands = StyleTTS2Constants::melNMels;
constexpr std::int64_t styleDim = StyleTTS2Constants::styleDim;
constexpr std::int64_t decoderChannels = 512;
constexpr std::int64_t noiseBlocks = 4;

std::string shapeOf(const coreml::MLMultiArray& array) {
    return StyleTTS2MultiArray::shapeText(StyleTTS2MultiArray::shape(array));
}

std::string countText(std::size_t count) {
    return "[" + std::to_string(count) + "]";
}

// The output's floats as [channels, columns]: the count must be a non-zero multiple of `columns`.
std::int64_t channelsOf(const std::vector<float>& values, std::int64_t columns, const coreml::MLMultiArray& array,
                        const std::string& stage, const std::string& expected) {
    const auto count = static_cast<std::int64_t>(values.size());
    if (count == 0 || count % columns != 0) throw StyleTTS2Error::invalidTensorShape(stage, expected, shapeOf(array));
    return count / columns;
}

void requireStyle(const std::vector<float>& values, const coreml::MLMultiArray& array, const std::string& stage) {
    if (static_cast<std::int64_t>(values.size()) != styleDim)
        throw StyleTTS2Error::invalidTensorShape(stage, countText(styleDim), shapeOf(array));
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) {
    using StyleTTS2StageRunner::run;
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    if (T == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, T] with T >= 1", "[1, 0]");
    // 1. Padded length, before any model runs.
    const std::int64_t P =
        T <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens : store_->resolveBucket(T);
    // The reference is checked up front too: a wrong size is the caller's fault, not a model's.
    if (referenceMelFrames < 1 ||
        static_cast<std::uint64_t>(referenceMel.size()) / melBands != static_cast<std::uint64_t>(referenceMelFrames) ||
        static_cast<std::int64_t>(referenceMel.size()) % melBands != 0)
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "] with at least one frame",
            countText(referenceMel.size()));

    // 2. Text encoder.
    const std::vector<float> zerosT(static_cast<std::size_t>(T), 0.0f);
    std::vector<float> tEn;
    std::int64_t Ct = 0;
    {
        const auto outputs =
            run("text_encoder", store_->textEncoder(),
                {{"tokens", makeInt32(tokenIds, Shape{1, T})},
                 {"input_lengths", makeInt32(std::vector<std::int32_t>{static_cast<std::int32_t>(T)}, Shape{1})},
                 {"text_mask", makeFloat32(zerosT, Shape{1, T})}});
        const auto array = outputs.single();
        tEn = StyleTTS2MultiArray::extractFloats(*array);
        Ct = channelsOf(tEn, T, *array, "text_encoder", "[1, Ct, " + std::to_string(T) + "]");
    }
    platform::Task<>::checkCancellation();

    // 3. BERT on the padded ids.
    std::vector<float> embedding;
    std::vector<float> dEn;
    std::int64_t C = 0;
    {
        std::vector<std::int32_t> padded(static_cast<std::size_t>(P), 0);
        std::vector<std::int32_t> mask(static_cast<std::size_t>(P), 0);
        for (std::int64_t i = 0; i < T; ++i) {
            padded[static_cast<std::size_t>(i)] = tokenIds[static_cast<std::size_t>(i)];
            mask[static_cast<std::size_t>(i)] = 1;
        }
        const auto outputs =
            run("bert", store_->bertModel(T),
                {{"tokens", makeInt32(padded, Shape{1, P})}, {"attention_mask", makeInt32(mask, Shape{1, P})}});
        const auto arrays = outputs.sorted(2);
        embedding = StyleTTS2MultiArray::extractFloats(*arrays[0]);
        if (embedding.empty() || static_cast<std::int64_t>(embedding.size()) % P != 0)
            throw StyleTTS2Error::invalidTensorShape("bert", "[1, " + std::to_string(P) + ", E]", shapeOf(*arrays[0]));
        const auto dShape = StyleTTS2MultiArray::shape(*arrays[1]);
        if (dShape.size() != 3 || dShape[2] != P || dShape[1] < 1 || dShape[0] < 1)
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(P) + "]",
                                                     StyleTTS2MultiArray::shapeText(dShape));
        C = dShape[1];
        const auto flat = StyleTTS2MultiArray::extractFloats(*arrays[1]);
        dEn.resize(static_cast<std::size_t>(C * T));
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t t = 0; t < T; ++t)
                dEn[static_cast<std::size_t>(c * T + t)] = flat[static_cast<std::size_t>(c * P + t)];
    }
    platform::Task<>::checkCancellation();

    // 4. Reference encoder on the true frame count.
    std::vector<float> refS;
    {
        const auto outputs = run("ref_encoder", store_->refEncoder(),
                                 {{"mel", makeFloat32(referenceMel, Shape{1, 1, melBands, referenceMelFrames})}});
        const auto array = outputs.single();
        refS = StyleTTS2MultiArray::extractFloats(*array);
        requireStyle(refS, *array, "ref_encoder");
    }
    platform::Task<>::checkCancellation();

    // 5. Style diffusion: the noise in one stream of 1280 deviates.
    std::vector<float> sPred;
    {
        StyleTTS2NoiseSource noise(noiseSeed);
        const auto deviates = noise.nextGaussianArray(styleDim * (1 + noiseBlocks));
        const std::span<const float> all(deviates);
        const std::int64_t E = static_cast<std::int64_t>(embedding.size()) / P;
        const auto outputs =
            run("fused_diffusion_sampler", store_->samplerModel(T),
                {{"noise_init", makeFloat32(all.first(styleDim), Shape{1, 1, styleDim})},
                 {"noises_aux", makeFloat32(all.subspan(styleDim), Shape{noiseBlocks, 1, 1, styleDim})},
                 {"embedding", adoptFloat32(std::move(embedding), Shape{1, P, E})},
                 {"features", makeFloat32(refS, Shape{1, styleDim})}});
        const auto array = outputs.single();
        sPred = StyleTTS2MultiArray::extractFloats(*array);
        requireStyle(sPred, *array, "fused_diffusion_sampler");
    }
    platform::Task<>::checkCancellation();

    // 6. Style blend.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);
    const std::int64_t half = StyleTTS2Constants::refSplit;

    // 7. Durations.
    std::vector<float> d;
    std::int64_t D = 0;
    std::shared_ptr<coreml::MLMultiArray> logits;
    {
        const auto outputs = run("duration_predictor", store_->durationPredictor(),
                                 {{"d_en", adoptFloat32(std::move(dEn), Shape{1, C, T})},
                                  {"s", makeFloat32(style.s128, Shape{1, half})},
                                  {"text_mask", makeFloat32(zerosT, Shape{1, T})}});
        const auto arrays = outputs.sorted(2);
        d = StyleTTS2MultiArray::extractFloats(*arrays[0]);
        D = channelsOf(d, T, *arrays[0], "duration_predictor", "[1, " + std::to_string(T) + ", D]");
        logits = arrays[1];
    }
    platform::Task<>::checkCancellation();

    // 8. Alignment: one duration per symbol.
    const auto logitShape = StyleTTS2MultiArray::shape(*logits);
    if (logitShape.size() == 3 && logitShape[1] != T)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(T) + ", C]",
                                                 StyleTTS2MultiArray::shapeText(logitShape));
    const auto durations = StyleTTS2GlueOps::roundDurations(*logits);
    if (static_cast<std::int64_t>(durations.size()) != T)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(T) + ", C]",
                                                 StyleTTS2MultiArray::shapeText(logitShape));
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const std::int64_t F = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(T) + " tokens \u2192 " + std::to_string(F) + " frames");

    // 9. Frame-level features, one frame late.
    const auto dT = StyleTTS2GlueOps::transposeLast2D(d, T, D);
    auto en = StyleTTS2GlueOps::hifiganShift(StyleTTS2GlueOps::matmulAligned(dT, D, T, alignment.matrix, F), D, F);
    auto asr = StyleTTS2GlueOps::hifiganShift(StyleTTS2GlueOps::matmulAligned(tEn, Ct, T, alignment.matrix, F), Ct, F);

    // 10. Pitch, N and harmonic source.
    std::vector<float> f0, n, har;
    {
        const auto outputs =
            run("fused_f0n_har_source", store_->fusedF0nHarSource(),
                {{"en", adoptFloat32(std::move(en), Shape{1, D, F})}, {"s", makeFloat32(style.s128, Shape{1, half})}});
        const auto arrays = outputs.sorted(3);
        f0 = StyleTTS2MultiArray::extractFloats(*arrays[0]);
        n = StyleTTS2MultiArray::extractFloats(*arrays[1]);
        har = StyleTTS2MultiArray::extractFloats(*arrays[2]);
    }
    platform::Task<>::checkCancellation();

    // 11. First decoder half.
    std::vector<float> xPre;
    {
        const auto outputs = run("decoder_pre", store_->decoderPre(),
                                 {{"asr", adoptFloat32(std::move(asr), Shape{1, Ct, F})},
                                  {"f0_pred", makeFloat32(f0, Shape{1, static_cast<std::int64_t>(f0.size())})},
                                  {"n_pred", makeFloat32(n, Shape{1, static_cast<std::int64_t>(n.size())})},
                                  {"ref", makeFloat32(style.ref128, Shape{1, half})}});
        const auto array = outputs.single();
        xPre = StyleTTS2MultiArray::extractFloats(*array);
        if (static_cast<std::int64_t>(xPre.size()) != decoderChannels * 2 * F)
            throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + std::to_string(2 * F) + "]",
                                                     shapeOf(*array));
    }
    platform::Task<>::checkCancellation();

    // 12. Second decoder half.
    std::vector<float> wave;
    {
        const auto harCount = static_cast<std::int64_t>(har.size());
        const auto outputs = run("decoder_upsample", store_->decoderUpsample(),
                                 {{"x_pre", adoptFloat32(std::move(xPre), Shape{1, decoderChannels, 2 * F})},
                                  {"ref", makeFloat32(style.ref128, Shape{1, half})},
                                  {"har_source", adoptFloat32(std::move(har), Shape{1, 1, harCount})}});
        wave = StyleTTS2MultiArray::extractFloats(*outputs.single());
    }

    // 13. Trim the tail.
    const std::size_t trim = StyleTTS2Constants::tailTrimSamples;
    wave.resize(wave.size() > trim ? wave.size() - trim : 0);
    return wave;
}

}  // namespace sonaric
