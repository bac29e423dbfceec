/*
 * Builds two tiny CoreML bundles for the Ferrady text and acoustic models plus a small vocabulary,
 * then either writes all three into a local folder or publishes them into a fake hub repository
 * under int8/. Each bundle is made by running a build function on a fresh BundleWriter and only
 * then compiling or publishing that writer.
 */
#pragma once
// Tiny real Ferrady bundles for the tests: the text model predicts 2 frames for every id and
// repeats the id as its features; the acoustic model answers its noise input as audio, so a chunk
// of n ids renders exactly the 1,200·n noise values of its seed.

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace ferradytest {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

// Maps single characters to the ids fed to the text model; two entries are non-ASCII characters
// written as JSON escapes, and the same text goes to the local folder and the hub.
inline const char* vocabJSON = R"({"a": 5, "b": 7, ".": 4, "T": 11, "t": 12, "\u027e": 13, "\u0294": 14})";

inline void buildTextModel(BundleWriter& writer) {
    auto& f = writer.function();
    auto ids = f.input("input_ids", DataType::int32, {1, -1});
    // Every output below derives from this fp32 copy of the ids, so ids [5, 7] become [5.0, 7.0].
    auto values =
        f.op("cast", {{"x", ids}, {"dtype", BundleWriter::string("fp32")}}, "values", DataType::fp32, {1, -1});
    // Multiplying by zero keeps the [1, n] shape but drops the id values, so adding 2 gives a
    // duration of 2 for each id whatever its value.
    auto zero =
        f.op("mul", {{"x", values}, {"y", BundleWriter::scalar(DataType::fp32, 0)}}, "zero", DataType::fp32, {1, -1});
    f.output(f.op("add", {{"x", zero}, {"y", BundleWriter::scalar(DataType::fp32, 2)}}, "duration", DataType::fp32,
                  {1, -1}));
    // The new axis turns [1, n] into [1, 1, n]; tiling it 224 and 512 times copies the id row into
    // every feature row, so for ids [5, 7] each of the 224 rows of d is [5, 7].
    auto column =
        f.op("expand_dims", {{"x", values}, {"axes", BundleWriter::int32s({1})}}, "column", DataType::fp32, {1, 1, -1});
    f.output(
        f.op("tile", {{"x", column}, {"reps", BundleWriter::int32s({1, 224, 1})}}, "d", DataType::fp32, {1, 224, -1}));
    f.output(f.op("tile", {{"x", column}, {"reps", BundleWriter::int32s({1, 512, 1})}}, "asr_tok", DataType::fp32,
                  {1, 512, -1}));
    // A weight-file constant that no output reads, so the compiled bundle still carries a weight
    // file.
    f.constant("unused_weights", BundleWriter::tensor(DataType::fp32, {2}, {1, 2}), BundleWriter::Storage::weightFile);
    writer.setShapeRange("input_ids", {{1, 1}, {1, 512}});
    writer.setWritesAnalytics(true);
}

inline void buildAcousticModel(BundleWriter& writer) {
    auto& f = writer.function();
    // en and asr match the text model's outputs in shape, but audio reads only noise.
    f.input("en", DataType::fp32, {1, 224, -1});
    f.input("asr", DataType::fp32, {1, 512, -1});
    auto noise = f.input("noise", DataType::fp32, {1, 1, -1});
    f.output(f.op("mul", {{"x", noise}, {"y", BundleWriter::scalar(DataType::fp32, 1)}}, "audio", DataType::fp32,
                  {1, 1, -1}));
    f.constant("unused_weights", BundleWriter::tensor(DataType::fp32, {2}, {1, 2}), BundleWriter::Storage::weightFile);
    writer.setShapeRange("en", {{1, 1}, {224, 224}, {1, 4000}});
    writer.setShapeRange("asr", {{1, 1}, {512, 512}, {1, 4000}});
    // Up to 2,400,000 noise values is 2,000 ids at 1,200 values each.
    writer.setShapeRange("noise", {{1, 1}, {1, 1}, {1, 2400000}});
    writer.setWritesAnalytics(true);
}

// The two bundles and vocab.json in a local variant folder.
inline void writeLocalFolder(const fs::path& folder) {
    fs::create_directories(folder);
    {
        BundleWriter writer;
        buildTextModel(writer);
        writer.writeCompiled(folder / std::string(sonaric::ModelNames::Ferrady::textFile));
    }
    BundleWriter writer;
    buildAcousticModel(writer);
    writer.writeCompiled(folder / std::string(sonaric::ModelNames::Ferrady::acousticFile));
    std::ofstream(folder / std::string(sonaric::ModelNames::Ferrady::vocabFile), std::ios::binary) << vocabJSON;
}

// "Kestrow/ferrady-8m-coreml" with the int8 folder.
inline fakehub::HubRepository repository(const fs::path& staging) {
    fakehub::HubRepository repo("Kestrow/ferrady-8m-coreml");
    BundleWriter text;
    buildTextModel(text);
    // Publishing under int8/ gives the repository the same three files as a local folder, inside
    // an int8 folder.
    fakehub::publishBundle(repo, "int8/" + std::string(sonaric::ModelNames::Ferrady::textFile), text, staging);
    BundleWriter acoustic;
    buildAcousticModel(acoustic);
    fakehub::publishBundle(repo, "int8/" + std::string(sonaric::ModelNames::Ferrady::acousticFile), acoustic, staging);
    repo.addFile("int8/vocab.json", vocabJSON, false);
    return repo;
}

}  // namespace ferradytest
