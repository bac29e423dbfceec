/*
 * Builds tiny but real Core ML bundles for every StyleTTS2 stage out of simple arithmetic ops, so
 * that a test can run the whole chain and predict its exact output. writeTinyDefaultBundles writes
 * one bundle per store slot under the store's own file names. The BERT and sampler bundles have a
 * fixed padded length: 57 in the default set, or a bucket length when written by writeTinyBucket.
 * The other stages take a dynamic length bounded by shape ranges. tinyChainWaveform rebuilds on
 * the CPU the waveform those bundles produce together, so tests can compare the chain's result
 * with it sample by sample.
 */
#pragma once
// Tiny real StyleTTS2 stage bundles with the chain's feature names, for the store and the end-to-end
// tests. For ids x (T of them) they compute:
//   text_encoder      t_en [1, 1, T] = x
//   bert (P)          d_en [1, 1, P] = mask, bert_dur [1, P] = x padded (declared in that order)
//   ref_encoder       ref_s [1, 256] = 0.001 i + mean(mel)
//   sampler (P)       s_pred [1, 1, 256] = features + 0 * noise_init
//   duration          d [1, 1, T] = d_en + 1, logits [1, T, 2] = 20 (two frames per symbol)
//   f0n               har_source = en + 0.5, N_pred = en - 1, F0_pred = 2 en (declared in that order)
//   decoder_pre       x_pre [1, 512, 2F] = [asr, asr] on every channel
//   decoder_upsample  waveform [1, 1, 120F] = the mean channel of x_pre repeated 60 times
// so ids x give, after the one-frame shift of asr (a = x each repeated twice, delayed by one), the
// waveform [a, a] repeated 60 times, less its last 50 samples.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

namespace styletts2test {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

// Shared by the upsample bundle's tile and by tinyChainWaveform, so the predicted waveform always
// has the same length as the bundle's output.
inline constexpr int tinyRepeats = 60;

// The waveform the tiny chain gives for `ids`.
inline std::vector<float> tinyChainWaveform(const std::vector<std::int32_t>& ids) {
    // Each id appears twice, as with the two frames per symbol that the logits give. Example: ids
    // {3, 4} give {3, 3, 4, 4}.
    std::vector<float> aligned;
    for (const auto id : ids) aligned.insert(aligned.end(), 2, static_cast<float>(id));
    std::vector<float> shifted(aligned.size());
    // Delays the sequence by one frame, with frame 0 keeping its own value. {3, 3, 4, 4} becomes
    // {3, 3, 3, 4}.
    for (std::size_t k = 0; k < aligned.size(); ++k) shifted[k] = aligned[k == 0 ? 0 : k - 1];
    // Mirrors decoder_pre concatenating asr with itself: {3, 3, 3, 4, 3, 3, 3, 4}.
    std::vector<float> row = shifted;
    row.insert(row.end(), shifted.begin(), shifted.end());
    std::vector<float> wave;
    // With 60 repeats of that 8-value row, the wave has 480 samples.
    for (int r = 0; r < tinyRepeats; ++r) wave.insert(wave.end(), row.begin(), row.end());
    // Drops the last 50 samples and clamps at zero, so 480 becomes 430, and any row shorter than
    // 50 samples gives an empty wave.
    wave.resize(wave.size() > 50 ? wave.size() - 50 : 0);
    return wave;
}

namespace detail {

// Builds an fp32 scalar constant used as the second operand of the arithmetic ops.
inline BundleWriter::Arg f32(double value) {
    return BundleWriter::scalar(DataType::fp32, value);
}

// Takes p as the fixed padded length of both inputs. d_en is declared as an output before
// bert_dur, so the chain can't rely on declaration order.
inline void writeBert(const fs::path& path, std::int64_t p) {
    BundleWriter writer;
    auto& f = writer.function();
    auto ids = f.input("tokens", DataType::int32, {1, p});
    auto mask = f.input("attention_mask", DataType::int32, {1, p});
    // Casting the int32 mask to float lets d_en carry 1 for real tokens and 0 for padding.
    auto maskF = f.op("cast", {{"x", mask}, {"dtype", BundleWriter::string("fp32")}}, "mask_f");
    f.output(f.op("expand_dims", {{"x", maskF}, {"axes", BundleWriter::int32s({1})}}, "d_en"));
    f.output(f.op("cast", {{"x", ids}, {"dtype", BundleWriter::string("fp32")}}, "bert_dur"));
    writer.writeCompiled(path);
}

// noises_aux and embedding are declared only so the inputs match the chain's contract. Because
// noise_init is multiplied by zero, s_pred equals features exactly, whatever the seed.
inline void writeSampler(const fs::path& path, std::int64_t p) {
    BundleWriter writer;
    auto& f = writer.function();
    auto noise = f.input("noise_init", DataType::fp32, {1, 1, 256});
    f.input("noises_aux", DataType::fp32, {4, 1, 1, 256});
    f.input("embedding", DataType::fp32, {1, p, 1});
    auto features = f.input("features", DataType::fp32, {1, 256});
    auto silent = f.op("mul", {{"x", noise}, {"y", f32(0)}}, "silent");
    f.output(f.op("add", {{"x", features}, {"y", silent}}, "s_pred"));
    writer.writeCompiled(path);
}

}  // namespace detail

// Writes the bundle of one default stage as `path`.
inline void writeTinyStage(sonaric::StyleTTS2ModelStore::Slot slot, const fs::path& path) {
    using Slot = sonaric::StyleTTS2ModelStore::Slot;
    using detail::f32;
    // row allows [1, n] with n up to 4096; channelRow allows [1, 1, n]. These bound the -1
    // dimensions declared below.
    const std::vector<coreml::MLSizeRange> row{{1, 1}, {1, 4096}};
    const std::vector<coreml::MLSizeRange> channelRow{{1, 1}, {1, 1}, {1, 4096}};
    const std::vector<coreml::MLSizeRange> style{{1, 1}, {128, 128}};
    // BERT and the sampler have fixed shapes, so they are written by the helpers at the default
    // length 57 and the function returns early.
    switch (slot) {
        case Slot::bert:
            return detail::writeBert(path, 57);
        case Slot::fusedDiffusionSampler:
            return detail::writeSampler(path, 57);
        default:
            break;
    }
    BundleWriter writer;
    auto& f = writer.function();
    switch (slot) {
        case Slot::textEncoder: {
            auto ids = f.input("tokens", DataType::int32, {1, -1});
            f.input("input_lengths", DataType::int32, {1});
            auto mask = f.input("text_mask", DataType::fp32, {1, -1});
            auto idsF =
                f.op("cast", {{"x", ids}, {"dtype", BundleWriter::string("fp32")}}, "ids_f", DataType::fp32, {1, -1});
            // The synthesizer sends text_mask as zeros for real tokens, so t_en carries the ids
            // unchanged.
            auto sum = f.op("add", {{"x", idsF}, {"y", mask}}, "sum", DataType::fp32, {1, -1});
            f.output(f.op("expand_dims", {{"x", sum}, {"axes", BundleWriter::int32s({1})}}, "t_en", DataType::fp32,
                          {1, 1, -1}));
            writer.setShapeRange("tokens", row);
            writer.setShapeRange("text_mask", row);
            break;
        }
        case Slot::refEncoder: {
            auto mel = f.input("mel", DataType::fp32, {1, 1, 80, -1});
            auto mean =
                f.op("reduce_mean",
                     {{"x", mel}, {"axes", BundleWriter::int32s({2, 3})}, {"keep_dims", BundleWriter::boolean(false)}},
                     "mean", DataType::fp32, {1, 1});
            // Every ref_s element is 0.001 i plus the mean of the whole mel.
            std::vector<double> ramp(256);
            for (int i = 0; i < 256; ++i) ramp[static_cast<std::size_t>(i)] = 0.001 * i;
            auto base = f.constant("ramp", BundleWriter::tensor(DataType::fp32, {1, 256}, ramp));
            f.output(f.op("add", {{"x", base}, {"y", mean}}, "ref_s", DataType::fp32, {1, 256}));
            // The mel may be 1 to 100000 frames long, with exactly 80 bins.
            writer.setShapeRange("mel", {{1, 1}, {1, 1}, {80, 80}, {1, 100000}});
            break;
        }
        case Slot::durationPredictor: {
            auto dEn = f.input("d_en", DataType::fp32, {1, 1, -1});
            f.input("s", DataType::fp32, {1, 128});
            auto mask = f.input("text_mask", DataType::fp32, {1, -1});
            f.output(f.op("add", {{"x", dEn}, {"y", f32(1)}}, "d", DataType::fp32, {1, 1, -1}));
            // The mask is zero for real tokens, so both logit columns hold 20 for every symbol.
            auto high = f.op("add", {{"x", mask}, {"y", f32(20)}}, "high", DataType::fp32, {1, -1});
            auto column = f.op("expand_dims", {{"x", high}, {"axes", BundleWriter::int32s({2})}}, "column",
                               DataType::fp32, {1, -1, 1});
            f.output(f.op("concat",
                          {{"values", std::vector{column, column}}, {"axis", BundleWriter::scalar(DataType::int32, 2)}},
                          "logits", DataType::fp32, {1, -1, 2}));
            writer.setShapeRange("d_en", channelRow);
            writer.setShapeRange("text_mask", row);
            break;
        }
        case Slot::fusedF0nHarSource: {
            auto en = f.input("en", DataType::fp32, {1, 1, -1});
            f.input("s", DataType::fp32, {1, 128});
            // Declared as har_source, N_pred, F0_pred, which is the reverse of their sorted-name
            // order (F0_pred, N_pred, har_source). This makes a chain that reads by declaration
            // order hand the pitch values to the wrong inputs.
            f.output(f.op("add", {{"x", en}, {"y", f32(0.5)}}, "har_source", DataType::fp32, {1, 1, -1}));
            f.output(f.op("add", {{"x", en}, {"y", f32(-1)}}, "N_pred", DataType::fp32, {1, 1, -1}));
            f.output(f.op("mul", {{"x", en}, {"y", f32(2)}}, "F0_pred", DataType::fp32, {1, 1, -1}));
            writer.setShapeRange("en", channelRow);
            break;
        }
        case Slot::decoderPre: {
            auto asr = f.input("asr", DataType::fp32, {1, 1, -1});
            f.input("f0_pred", DataType::fp32, {1, -1});
            f.input("n_pred", DataType::fp32, {1, -1});
            f.input("ref", DataType::fp32, {1, 128});
            auto both =
                f.op("concat", {{"values", std::vector{asr, asr}}, {"axis", BundleWriter::scalar(DataType::int32, 2)}},
                     "both", DataType::fp32, {1, 1, -1});
            // Tiling to 512 channels makes every channel of x_pre the same [asr, asr] sequence.
            f.output(f.op("tile", {{"x", both}, {"reps", BundleWriter::int32s({1, 512, 1})}}, "x_pre", DataType::fp32,
                          {1, 512, -1}));
            writer.setShapeRange("asr", channelRow);
            writer.setShapeRange("f0_pred", row);
            writer.setShapeRange("n_pred", row);
            break;
        }
        case Slot::decoderUpsample: {
            auto xPre = f.input("x_pre", DataType::fp32, {1, 512, -1});
            f.input("ref", DataType::fp32, {1, 128});
            f.input("har_source", DataType::fp32, {1, 1, -1});
            auto mean =
                f.op("reduce_mean",
                     {{"x", xPre}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}},
                     "mean", DataType::fp32, {1, 1, -1});
            // The mean over identical channels gives back [asr, asr], which is then repeated
            // tinyRepeats times along time.
            f.output(f.op("tile", {{"x", mean}, {"reps", BundleWriter::int32s({1, 1, tinyRepeats})}}, "waveform",
                          DataType::fp32, {1, 1, -1}));
            // x_pre can be up to 8192 frames long, twice the 4096 allowed for asr.
            writer.setShapeRange("x_pre", {{1, 1}, {512, 512}, {1, 8192}});
            writer.setShapeRange("har_source", channelRow);
            break;
        }
        default:
            break;
    }
    writer.writeCompiled(path);
}

// The eight default bundles in `repo` (created when missing); `skip` is left out.
inline void writeTinyDefaultBundles(const fs::path& repo, std::optional<sonaric::StyleTTS2ModelStore::Slot> skip = {}) {
    // Creates the repository folder, including any missing parents, before any bundle is written.
    fs::create_directories(repo);
    // Casts each index below slotCount to a Slot, and names each bundle with the store's fileName
    // for that slot.
    for (std::size_t i = 0; i < sonaric::StyleTTS2ModelStore::slotCount; ++i) {
        const auto slot = static_cast<sonaric::StyleTTS2ModelStore::Slot>(i);
        // An empty skip never equals a slot, so by default every slot is written.
        if (slot == skip) continue;
        writeTinyStage(slot, repo / std::string(sonaric::StyleTTS2ModelStore::fileName(slot)));
    }
}

// The BERT and sampler bundles of `bucket` in `repo`.
inline void writeTinyBucket(const fs::path& repo, std::int64_t bucket) {
    // Uses the store's bucket file names, so a store looking up this bucket finds these two
    // bundles.
    detail::writeBert(repo / sonaric::StyleTTS2ModelStore::bucketBertFileName(bucket), bucket);
    detail::writeSampler(repo / sonaric::StyleTTS2ModelStore::bucketSamplerFileName(bucket), bucket);
}

}  // namespace styletts2test
