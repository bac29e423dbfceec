/*
 * Turns token ids and a reference mel into audio samples by running the store's stage models in a
 * fixed order: text encoder, BERT, reference encoder, diffusion sampler and duration predictor,
 * then, after the rounded durations expand the token features to frames, the prosody model and the
 * two decoder halves. Each helper builds its model inputs, reads the outputs through the stage
 * runner's checked readers and validates the sizes the next stage depends on. Most large buffers
 * are moved from one stage into the next stage's input arrays rather than copied. Cancellation is
 * checked between stages, and the BERT and sampler models are picked by token count.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include <string>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2MultiArray.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2StageRunner.hpp"

namespace sonaric {

namespace {

using StyleTTS2MultiArray::adoptFloat32;
using StyleTTS2MultiArray::makeFloat32;
using StyleTTS2MultiArray::makeInt32;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t melBands = StyleTTS2Constants::melNMels;
constexpr std::int64_t styleDim = StyleTTS2Constants::styleDim;
// The channel count that decodeFirstHalf checks in its output and decodeSecondHalf uses to shape
// x_pre.
constexpr std::int64_t decoderChannels = 512;
// Auxiliary noise blocks for the sampler, so one run draws styleDim * 5 deviates in all.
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
    // For example, 1024 values over 8 columns give 128 channels; 1020 values, or none at all,
    // throw.
    if (count == 0 || count % columns != 0) throw StyleTTS2Error::invalidTensorShape(stage, expected, shapeOf(array));
    return count / columns;
}

void requireStyle(const std::vector<float>& values, const coreml::MLMultiArray& array, const std::string& stage) {
    // Only the element count is checked, not the rank, so any shape holding exactly styleDim
    // floats passes.
    if (static_cast<std::int64_t>(values.size()) != styleDim)
        throw StyleTTS2Error::invalidTensorShape(stage, countText(styleDim), shapeOf(array));
}

// The text encoder's features, [channels, T].
struct StyleTextFeatures {
    std::vector<float> values;
    std::int64_t channels = 0;
};

// BERT's outputs: the token embedding over the padded length, and the duration encoder's input over the
// real tokens, [channels, T].
struct StyleBertFeatures {
    std::vector<float> embedding;
    std::vector<float> durationInput;
    std::int64_t channels = 0;
};

// The duration predictor's features, [T, width], and its logits.
struct StyleDurationFeatures {
    std::vector<float> values;
    std::int64_t width = 0;
    std::shared_ptr<coreml::MLMultiArray> logits;
};

struct StyleProsody {
    std::vector<float> f0, n, harmonicSource;
};

// The length BERT and the sampler run at: the default bucket for short texts, else the store's bucket.
std::int64_t paddedTokenLength(std::int64_t T) {
    // For example, resolveBucket(100) gives 128 and resolveBucket(300) throws noBucketAvailable
    // before any model runs; runBert pads to this length while the store picks the model from T,
    // so the two rules have to agree.
    return T <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                      : StyleTTS2ModelStore::resolveBucket(T);
}

// A wrong reference size is the caller's fault, not a model's: it is refused before any model runs.
void checkReferenceMel(std::span<const float> referenceMel, std::int64_t referenceMelFrames) {
    // The quotient and remainder tests together demand an exact fit: 800 floats with 10 frames
    // pass, while 805 floats give the quotient 10 but leave a remainder of 5 and are refused; a
    // frame count below 1 is refused as well.
    if (referenceMelFrames < 1 ||
        static_cast<std::uint64_t>(referenceMel.size()) / melBands != static_cast<std::uint64_t>(referenceMelFrames) ||
        static_cast<std::int64_t>(referenceMel.size()) % melBands != 0)
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "] with at least one frame",
            countText(referenceMel.size()));
}

StyleTextFeatures encodeText(const StyleTTS2ModelStore& store, std::span<const std::int32_t> tokenIds,
                             const std::vector<float>& zerosT) {
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    // The text encoder runs at the true length T, unpadded, with input_lengths holding that same
    // T.
    const auto outputs = StyleTTS2StageRunner::run(
        "text_encoder", store.textEncoder(),
        {{"tokens", makeInt32(tokenIds, Shape{1, T})},
         {"input_lengths", makeInt32(std::vector<std::int32_t>{static_cast<std::int32_t>(T)}, Shape{1})},
         {"text_mask", makeFloat32(zerosT, Shape{1, T})}});
    const auto array = outputs.single();
    StyleTextFeatures text;
    text.values = StyleTTS2MultiArray::extractFloats(*array);
    // The channel count comes from the output size: a [1, Ct, T] output gives Ct = size / T.
    text.channels = channelsOf(text.values, T, *array, "text_encoder", "[1, Ct, " + std::to_string(T) + "]");
    return text;
}

// BERT on the ids padded to `P`; the duration input keeps the first T columns.
StyleBertFeatures runBert(StyleTTS2ModelStore& store, std::span<const std::int32_t> tokenIds, std::int64_t P) {
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    // paddedTokenLength guarantees T <= P, so the copy loop below stays in range.
    std::vector<std::int32_t> padded(static_cast<std::size_t>(P), 0);
    std::vector<std::int32_t> mask(static_cast<std::size_t>(P), 0);
    for (std::int64_t i = 0; i < T; ++i) {
        padded[static_cast<std::size_t>(i)] = tokenIds[static_cast<std::size_t>(i)];
        // The mask is 1 on the real tokens and 0 on the padding: T = 3 with P = 64 gives three
        // ones followed by 61 zeros.
        mask[static_cast<std::size_t>(i)] = 1;
    }
    const auto outputs = StyleTTS2StageRunner::run(
        "bert", store.bertModel(T),
        {{"tokens", makeInt32(padded, Shape{1, P})}, {"attention_mask", makeInt32(mask, Shape{1, P})}});
    // The output whose name sorts first is taken as the embedding and the second as the duration
    // encoder's input.
    const auto arrays = outputs.sorted(2);
    StyleBertFeatures bert;
    bert.embedding = StyleTTS2MultiArray::extractFloats(*arrays[0]);
    // Only divisibility by P is checked here; diffuseStyle later derives the embedding width E as
    // size / P.
    if (bert.embedding.empty() || static_cast<std::int64_t>(bert.embedding.size()) % P != 0)
        throw StyleTTS2Error::invalidTensorShape("bert", "[1, " + std::to_string(P) + ", E]", shapeOf(*arrays[0]));
    const auto dShape = StyleTTS2MultiArray::shape(*arrays[1]);
    // The duration input must be exactly three-dimensional with its last dimension equal to P; its
    // channel count C is taken from the shape.
    if (dShape.size() != 3 || dShape[2] != P || dShape[1] < 1 || dShape[0] < 1)
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(P) + "]",
                                                 StyleTTS2MultiArray::shapeText(dShape));
    const std::int64_t C = dShape[1];
    bert.channels = C;
    const auto flat = StyleTTS2MultiArray::extractFloats(*arrays[1]);
    bert.durationInput.resize(static_cast<std::size_t>(C * T));
    // The copy drops the padded columns: row c starts at c * P in the source and at c * T in the
    // destination, so with T = 3 and P = 64 the element c = 1, t = 1 is read from source index 65
    // and written to index 4.
    for (std::int64_t c = 0; c < C; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            bert.durationInput[static_cast<std::size_t>(c * T + t)] = flat[static_cast<std::size_t>(c * P + t)];
    return bert;
}

// The reference encoder on the true frame count.
std::vector<float> encodeReference(const StyleTTS2ModelStore& store, std::span<const float> referenceMel,
                                   std::int64_t referenceMelFrames) {
    const auto outputs =
        StyleTTS2StageRunner::run("ref_encoder", store.refEncoder(),
                                  {{"mel", makeFloat32(referenceMel, Shape{1, 1, melBands, referenceMelFrames})}});
    const auto array = outputs.single();
    auto refS = StyleTTS2MultiArray::extractFloats(*array);
    requireStyle(refS, *array, "ref_encoder");
    return refS;
}

// Style diffusion, its noise drawn in one stream: the initial block, then the auxiliary blocks.
std::vector<float> diffuseStyle(StyleTTS2ModelStore& store, std::uint64_t noiseSeed, std::int64_t T, std::int64_t P,
                                std::vector<float> embedding, const std::vector<float>& refS) {
    StyleTTS2NoiseSource noise(noiseSeed);
    // All noise comes from one stream seeded with noiseSeed: the first styleDim deviates go to
    // noise_init and the next 4 * styleDim to noises_aux, so the same seed always gives the same
    // noise only as long as this draw order stays unchanged.
    const auto deviates = noise.nextGaussianArray(styleDim * (1 + noiseBlocks));
    const std::span<const float> all(deviates);
    // This division is exact because runBert rejected an embedding whose size is not a multiple of
    // P.
    const std::int64_t E = static_cast<std::int64_t>(embedding.size()) / P;
    const auto outputs = StyleTTS2StageRunner::run(
        "fused_diffusion_sampler", store.samplerModel(T),
        {{"noise_init", makeFloat32(all.first(styleDim), Shape{1, 1, styleDim})},
         {"noises_aux", makeFloat32(all.subspan(styleDim), Shape{noiseBlocks, 1, 1, styleDim})},
         {"embedding", adoptFloat32(std::move(embedding), Shape{1, P, E})},
         {"features", makeFloat32(refS, Shape{1, styleDim})}});
    const auto array = outputs.single();
    auto sPred = StyleTTS2MultiArray::extractFloats(*array);
    requireStyle(sPred, *array, "fused_diffusion_sampler");
    return sPred;
}

StyleDurationFeatures predictDurations(const StyleTTS2ModelStore& store, StyleBertFeatures& bert, std::int64_t T,
                                       const std::vector<float>& s128, const std::vector<float>& zerosT) {
    const auto outputs =
        StyleTTS2StageRunner::run("duration_predictor", store.durationPredictor(),
                                  {{"d_en", adoptFloat32(std::move(bert.durationInput), Shape{1, bert.channels, T})},
                                   {"s", makeFloat32(s128, Shape{1, StyleTTS2Constants::refSplit})},
                                   {"text_mask", makeFloat32(zerosT, Shape{1, T})}});
    // By name order, the first output is the feature array and the second the logits used for
    // alignment.
    const auto arrays = outputs.sorted(2);
    StyleDurationFeatures durations;
    durations.values = StyleTTS2MultiArray::extractFloats(*arrays[0]);
    // The width D comes from the size: a [1, T, D] output gives D = size / T.
    durations.width =
        channelsOf(durations.values, T, *arrays[0], "duration_predictor", "[1, " + std::to_string(T) + ", D]");
    durations.logits = arrays[1];
    return durations;
}

// One rounded duration per symbol, as the alignment of symbols to frames.
StyleTTS2GlueOps::Alignment alignSymbols(const coreml::MLMultiArray& logits, std::int64_t T) {
    const auto logitShape = StyleTTS2MultiArray::shape(logits);
    // Only three-dimensional logits have their middle dimension checked; logits of any other rank
    // rely on the count check after rounding.
    if (logitShape.size() == 3 && logitShape[1] != T)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(T) + ", C]",
                                                 StyleTTS2MultiArray::shapeText(logitShape));
    const auto durations = StyleTTS2GlueOps::roundDurations(logits);
    // Every symbol needs exactly one duration, otherwise the alignment would not match the T token
    // columns.
    if (static_cast<std::int64_t>(durations.size()) != T)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(T) + ", C]",
                                                 StyleTTS2MultiArray::shapeText(logitShape));
    // The alignment's totalFrames becomes the frame count F for every later stage.
    return StyleTTS2GlueOps::buildAlignmentMatrix(durations);
}

StyleProsody predictProsody(const StyleTTS2ModelStore& store, std::vector<float> en, std::int64_t D, std::int64_t F,
                            const std::vector<float>& s128) {
    const auto outputs = StyleTTS2StageRunner::run("fused_f0n_har_source", store.fusedF0nHarSource(),
                                                   {{"en", adoptFloat32(std::move(en), Shape{1, D, F})},
                                                    {"s", makeFloat32(s128, Shape{1, StyleTTS2Constants::refSplit})}});
    // In name order the three outputs are taken as F0, noise and harmonic source.
    const auto arrays = outputs.sorted(3);
    StyleProsody prosody;
    prosody.f0 = StyleTTS2MultiArray::extractFloats(*arrays[0]);
    prosody.n = StyleTTS2MultiArray::extractFloats(*arrays[1]);
    prosody.harmonicSource = StyleTTS2MultiArray::extractFloats(*arrays[2]);
    return prosody;
}

std::vector<float> decodeFirstHalf(const StyleTTS2ModelStore& store, std::vector<float> asr, std::int64_t Ct,
                                   std::int64_t F, const StyleProsody& prosody, const std::vector<float>& ref128) {
    const auto& f0 = prosody.f0;
    const auto& n = prosody.n;
    const auto outputs =
        StyleTTS2StageRunner::run("decoder_pre", store.decoderPre(),
                                  {{"asr", adoptFloat32(std::move(asr), Shape{1, Ct, F})},
                                   {"f0_pred", makeFloat32(f0, Shape{1, static_cast<std::int64_t>(f0.size())})},
                                   {"n_pred", makeFloat32(n, Shape{1, static_cast<std::int64_t>(n.size())})},
                                   {"ref", makeFloat32(ref128, Shape{1, StyleTTS2Constants::refSplit})}});
    const auto array = outputs.single();
    auto xPre = StyleTTS2MultiArray::extractFloats(*array);
    // For example, F = 100 requires 102400 floats, the size of [1, 512, 200].
    if (static_cast<std::int64_t>(xPre.size()) != decoderChannels * 2 * F)
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + std::to_string(2 * F) + "]",
                                                 shapeOf(*array));
    return xPre;
}

std::vector<float> decodeSecondHalf(const StyleTTS2ModelStore& store, std::vector<float> xPre, std::int64_t F,
                                    std::vector<float> harmonicSource, const std::vector<float>& ref128) {
    // The harmonic source is shaped by its own length, with no check against F.
    const auto harCount = static_cast<std::int64_t>(harmonicSource.size());
    const auto outputs =
        StyleTTS2StageRunner::run("decoder_upsample", store.decoderUpsample(),
                                  {{"x_pre", adoptFloat32(std::move(xPre), Shape{1, decoderChannels, 2 * F})},
                                   {"ref", makeFloat32(ref128, Shape{1, StyleTTS2Constants::refSplit})},
                                   {"har_source", adoptFloat32(std::move(harmonicSource), Shape{1, 1, harCount})}});
    return StyleTTS2MultiArray::extractFloats(*outputs.single());
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) {
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    // An empty token list is refused before any bucket is resolved or any model runs.
    if (T == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, T] with T >= 1", "[1, 0]");
    // The padded length is resolved before the reference check, so a text that is too long fails
    // with noBucketAvailable even if the mel is also wrong.
    const std::int64_t P = paddedTokenLength(T);
    checkReferenceMel(referenceMel, referenceMelFrames);
    StyleTTS2ModelStore& store = *store_;

    // One mask of T zeros is shared by the text encoder and the duration predictor.
    const std::vector<float> zerosT(static_cast<std::size_t>(T), 0.0f);
    StyleTextFeatures text = encodeText(store, tokenIds, zerosT);
    // Cancellation is only observed between stages; a stage that is already running finishes
    // before the check.
    platform::Task<>::checkCancellation();
    StyleBertFeatures bert = runBert(store, tokenIds, P);
    platform::Task<>::checkCancellation();
    const std::vector<float> refS = encodeReference(store, referenceMel, referenceMelFrames);
    platform::Task<>::checkCancellation();
    const std::vector<float> sPred = diffuseStyle(store, noiseSeed, T, P, std::move(bert.embedding), refS);
    platform::Task<>::checkCancellation();

    // The predicted and reference styles are blended by alpha and beta into the s128 half used by
    // the duration and prosody stages and the ref128 half used by both decoder stages.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);
    const StyleDurationFeatures durations = predictDurations(store, bert, T, style.s128, zerosT);
    platform::Task<>::checkCancellation();

    const auto alignment = alignSymbols(*durations.logits, T);
    const std::int64_t F = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(T) + " tokens \u2192 " + std::to_string(F) + " frames");

    // Frame-level features, one frame late.
    const std::int64_t D = durations.width;
    // The [T, D] features are transposed to [D, T] so that they can be multiplied by the [T, F]
    // alignment.
    const auto dT = StyleTTS2GlueOps::transposeLast2D(durations.values, T, D);
    // The product spreads each token's column over its frames, giving [D, F] before the shift.
    auto en = StyleTTS2GlueOps::hifiganShift(StyleTTS2GlueOps::matmulAligned(dT, D, T, alignment.matrix, F), D, F);
    // The text features go through the same expansion, giving the decoder's [Ct, F] input.
    auto asr = StyleTTS2GlueOps::hifiganShift(
        StyleTTS2GlueOps::matmulAligned(text.values, text.channels, T, alignment.matrix, F), text.channels, F);

    StyleProsody prosody = predictProsody(store, std::move(en), D, F, style.s128);
    platform::Task<>::checkCancellation();
    std::vector<float> xPre = decodeFirstHalf(store, std::move(asr), text.channels, F, prosody, style.ref128);
    platform::Task<>::checkCancellation();
    // The harmonic source is moved out of the prosody, which is not read again after this call.
    std::vector<float> wave =
        decodeSecondHalf(store, std::move(xPre), F, std::move(prosody.harmonicSource), style.ref128);

    const std::size_t trim = StyleTTS2Constants::tailTrimSamples;
    // The tail is cut by tailTrimSamples: a trim of 300 on 1000 samples leaves 700, and a wave no
    // longer than the trim ends up empty instead of underflowing.
    wave.resize(wave.size() > trim ? wave.size() - trim : 0);
    return wave;
}

}  // namespace sonaric
