#pragma once
// Tiny real Supertonic-3 stage bundles for tests and benchmarks, written with the CoreML stand-in's
// BundleWriter: the duration predictor gives `secondsPerPosition` per masked text position, the
// text encoder passes the mask on as "text_emb", the estimator writes current_step + 1 everywhere,
// and the vocoder repeats every latent value 40 times.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

namespace supertonic3_tiny {

using coreml::BundleWriter;
using coreml::mil::DataType;
inline constexpr std::int64_t kC = 144;

inline std::unique_ptr<BundleWriter> durationPredictor(double secondsPerPosition) {
    auto w = std::make_unique<BundleWriter>();
    auto& f = w->function();
    f.input("text_ids", DataType::int32, {1, 128});
    auto mask = f.input("text_mask", DataType::fp32, {1, 1, 128});
    f.input("style_dp", DataType::fp32, {1, 8, 16});
    auto sum = f.op("reduce_sum",
                    {{"x", mask},
                     {"axes", BundleWriter::tensor(DataType::int32, {2}, {1, 2})},
                     {"keep_dims", BundleWriter::scalar(DataType::boolean, 0)}},
                    "sum");
    f.output(f.op("mul", {{"x", sum}, {"y", BundleWriter::scalar(DataType::fp32, secondsPerPosition)}}, "duration"));
    return w;
}

inline std::unique_ptr<BundleWriter> textEncoder() {
    auto w = std::make_unique<BundleWriter>();
    auto& f = w->function();
    f.input("text_ids", DataType::int32, {1, 128});
    auto mask = f.input("text_mask", DataType::fp32, {1, 1, 128});
    f.input("style_ttl", DataType::fp32, {1, 50, 256});
    f.output(f.op("identity", {{"x", mask}}, "text_emb"));
    return w;
}

// Fixed length P, or flexible when P is -1.
inline std::unique_ptr<BundleWriter> estimator(std::int64_t p) {
    auto w = std::make_unique<BundleWriter>();
    auto& f = w->function();
    auto noisy = f.input("noisy_latent", DataType::fp32, {1, kC, p});
    f.input("text_emb", DataType::fp32, {1, 1, 128});
    f.input("style_ttl", DataType::fp32, {1, 50, 256});
    f.input("latent_mask", DataType::fp32, {1, 1, p});
    f.input("text_mask", DataType::fp32, {1, 1, 128});
    auto current = f.input("current_step", DataType::fp32, {1});
    f.input("total_step", DataType::fp32, {1});
    auto zero =
        f.op("mul", {{"x", noisy}, {"y", BundleWriter::scalar(DataType::fp32, 0)}}, "zero", DataType::fp32, {1, kC, p});
    auto next = f.op("add", {{"x", current}, {"y", BundleWriter::scalar(DataType::fp32, 1)}}, "next");
    f.output(f.op("add", {{"x", zero}, {"y", next}}, "denoised_latent", DataType::fp32, {1, kC, p}));
    if (p < 0) {
        w->setShapeRange("noisy_latent", {{1, 1}, {kC, kC}, {1, 4096}});
        w->setShapeRange("latent_mask", {{1, 1}, {1, 1}, {1, 4096}});
    }
    return w;
}

inline std::unique_ptr<BundleWriter> vocoder() {
    auto w = std::make_unique<BundleWriter>();
    auto& f = w->function();
    auto latent = f.input("latent", DataType::fp32, {1, kC, -1});
    f.output(f.op("tile", {{"x", latent}, {"reps", BundleWriter::tensor(DataType::int32, {3}, {1, 1, 40})}}, "wav",
                  DataType::fp32, {1, kC, -1}));
    w->setShapeRange("latent", {{1, 1}, {kC, kC}, {1, 4096}});
    return w;
}

inline std::string defaultConfigJSON() {
    return R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})";
}

// A 700-entry table mapping every scalar below 700 to its own value.
inline std::string indexerJSON() {
    std::string indexer = "[";
    for (int v = 0; v < 700; ++v) indexer += (v ? "," : "") + std::to_string(v);
    return indexer + "]";
}

// The models, "tts.json" and a 700-entry indexer of the fp16Dynamic variant in `folder`.
inline void writeDynamicFolder(const std::filesystem::path& folder, double secondsPerPosition) {
    std::filesystem::create_directories(folder);
    durationPredictor(secondsPerPosition)->writeCompiled(folder / "DurationPredictor.mlmodelc");
    textEncoder()->writeCompiled(folder / "TextEncoder.mlmodelc");
    vocoder()->writeCompiled(folder / "Vocoder.mlmodelc");
    estimator(-1)->writeCompiled(folder / "VectorEstimator.mlmodelc");
    platform::FileIO::writeFile(folder / "tts.json", defaultConfigJSON());
    platform::FileIO::writeFile(folder / "unicode_indexer.json", indexerJSON());
}

}  // namespace supertonic3_tiny
