/*
 * Builds a small LS-EEND model bundle and matching synthetic audio for streaming diarization
 * tests. writeTinyBundle declares the model's state inputs and wires a graph that turns mel
 * features into two speaker probabilities per model frame. The graph carries the last convDelay
 * frames of evidence forward in cnn_window, and the compiled bundle gets config metadata from
 * configText when asked. tinyMetadata supplies the default sizes. The audio helpers return mono
 * float samples whose length is seconds times rate, rounded to the nearest sample, and
 * conversation joins silence and two tones in a fixed order.
 */
#include "tests/Sonaric/Diarization/Streaming/LSEENDTestSupport.hpp"

#include <cmath>
#include <numbers>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"

namespace lseendtest {

using coreml::BundleWriter;
using coreml::mil::DataType;

// The sizes are kept consistent with the graph below. nMels must be even so the bands split into
// two halves. Mel rows contextSize up to contextSize + chunkSize x subsampling (1 to 21) are
// sliced from features, and padRows needs nUnits of at least 2.
sonaric::LSEENDMetadata tinyMetadata() {
    sonaric::LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.02f;
    m.maxSpeakers = 2;
    m.sampleRate = 8000;
    m.maxNspks = 2;
    m.hopLength = 80;
    m.winLength = 160;
    m.nMels = 8;
    m.contextSize = 1;
    m.subsampling = 2;
    m.convDelay = 4;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

std::string configText(const sonaric::LSEENDMetadata& m, bool snake) {
    // Picks the key in one of the two spellings, wraps it in double quotes and appends a colon.
    // With snake true, key("chunkSize", "chunk_size") yields the quoted text chunk_size followed
    // by a colon.
    auto key = [snake](const char* camel, const char* snakeKey) {
        return std::string("\"") + (snake ? snakeKey : camel) + "\":";
    };
    auto number = [](std::int64_t v) { return std::to_string(v); };
    // The fields are joined into one JSON object with no spaces, and integers go through
    // std::to_string. For the tiny metadata in camel case the text starts with the chunkSize key
    // and the value 10.
    return "{" + key("chunkSize", "chunk_size") + number(m.chunkSize) + "," +
           key("frameDurationSeconds", "frame_duration_seconds") + "0.02," + key("maxSpeakers", "max_speakers") +
           number(m.maxSpeakers) + "," + key("sampleRate", "sample_rate") + number(m.sampleRate) + "," +
           key("maxNspks", "max_nspks") + number(m.maxNspks) + "," + key("hopLength", "hop_length") +
           number(m.hopLength) + "," + key("winLength", "win_length") + number(m.winLength) + "," +
           key("nMels", "n_mels") + number(m.nMels) + "," + key("contextSize", "context_size") + number(m.contextSize) +
           "," + key("subsampling", "subsampling") + number(m.subsampling) + "," + key("convDelay", "conv_delay") +
           number(m.convDelay) + "," + key("nUnits", "n_units") + number(m.nUnits) + "," + key("nHeads", "n_heads") +
           number(m.nHeads) + "," + key("encNLayers", "enc_n_layers") + number(m.encNLayers) + "," +
           key("decNLayers", "dec_n_layers") + number(m.decNLayers) + "," + key("convKernelSize", "conv_kernel_size") +
           number(m.convKernelSize) + "}";
}

std::filesystem::path writeTinyBundle(const std::filesystem::path& bundle, ConfigKeys keys,
                                      const sonaric::LSEENDMetadata& m) {
    BundleWriter writer;
    auto& f = writer.function();
    // features must hold at least contextSize + chunkSize x subsampling mel rows for the slice
    // named core to be in range.
    const std::int64_t melFrames = m.melFrames();
    const std::int64_t head = m.headDim();
    // Four of the six state inputs come back unchanged through identity outputs; only enc_scale
    // and cnn_window are updated. Each output keeps its input's shape, so the caller's state
    // round-trips.
    auto features = f.input("features", DataType::fp32, {1, melFrames, m.nMels});
    auto encKv = f.input("enc_kv", DataType::fp32, {m.encNLayers, 1, m.nHeads, head, head});
    auto encScale = f.input("enc_scale", DataType::fp32, {m.encNLayers, 1});
    auto encConv = f.input("enc_conv_cache", DataType::fp32, {m.encNLayers, 1, m.convKernelSize, m.nUnits});
    auto cnnWindow = f.input("cnn_window", DataType::fp32, {1, m.nUnits, 2 * m.convDelay});
    auto decKv = f.input("dec_kv", DataType::fp32, {m.decNLayers, m.maxNspks, m.nHeads, head, head});
    auto decScale = f.input("dec_scale", DataType::fp32, {m.decNLayers, 1});
    auto mask = f.input("valid_mask", DataType::fp32, {m.chunkSize});

    const auto f32 = [](double v) { return BundleWriter::scalar(DataType::fp32, v); };
    const auto chunk = static_cast<std::int32_t>(m.chunkSize);
    const auto mels = static_cast<std::int32_t>(m.nMels);
    const auto context = static_cast<std::int32_t>(m.contextSize);
    const auto sub = static_cast<std::int32_t>(m.subsampling);
    // Drops the contextSize left-context rows and keeps chunkSize x subsampling mel frames. With
    // the tiny sizes that is rows 1 to 20 of 21, all 8 bands, giving [1, 20, 8].
    auto core = f.op("slice_by_index",
                     {{"x", features},
                      {"begin", BundleWriter::int32s({0, context, 0})},
                      {"end", BundleWriter::int32s({1, context + chunk * sub, mels})}},
                     "core");
    // Per model frame: both mel frames, bands 0-3 and 4-7.
    auto grouped =
        f.op("reshape", {{"x", core}, {"shape", BundleWriter::int32s({1, chunk, sub, 2, mels / 2})}}, "grouped");
    // The maximum over the two mel frames (axis 2) and the four bands of each half (axis 4) leaves
    // [1, chunk, 2]. Column 0 holds the low-band evidence and column 1 the high-band evidence.
    auto evidence =
        f.op("reduce_max",
             {{"x", grouped}, {"axes", BundleWriter::int32s({2, 4})}, {"keep_dims", BundleWriter::boolean(false)}},
             "evidence");
    // The output lags the input by convDelay frames, as the real model's does: the evidence of the
    // last convDelay frames waits in cnn_window (rows 0-1, columns 0 ..< convDelay) for the next chunk.
    const auto delay = static_cast<std::int32_t>(m.convDelay);
    // Reads the two speaker rows of the carried window, columns 0 to convDelay - 1, as [1, 2, 4].
    // The transpose makes them frames-by-speaker [1, 4, 2] so they can precede this chunk's
    // evidence in time.
    auto history = f.op(
        "slice_by_index",
        {{"x", cnnWindow}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 2, delay})}},
        "history");
    auto historyFrames =
        f.op("transpose", {{"x", history}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "history_frames");
    // timeline is [1, convDelay + chunk, 2] = [1, 14, 2]: the 4 held frames followed by the 10 new
    // ones.
    auto timeline =
        f.op("concat",
             {{"values", std::vector{historyFrames, evidence}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
             "timeline");
    // Only the first chunk rows are emitted. With convDelay 4, rows 0-3 are the previous chunk's
    // held frames and rows 4-9 are this chunk's frames 0-5.
    auto delayed = f.op(
        "slice_by_index",
        {{"x", timeline}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, chunk, 2})}},
        "delayed");
    // The last convDelay rows, this chunk's frames 6-9, must reach the next call, so they become
    // the new window's rows 0-1, columns 0-3.
    auto kept = f.op("slice_by_index",
                     {{"x", timeline},
                      {"begin", BundleWriter::int32s({0, chunk, 0})},
                      {"end", BundleWriter::int32s({1, chunk + delay, 2})}},
                     "kept");
    auto keptRows = f.op("transpose", {{"x", kept}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "kept_rows");
    // Zeros fill the rest of the two speaker rows up to 2 x convDelay columns (8 - 4 = 4 here).
    // padRows then adds nUnits - 2 zero rows, so cnn_window_new has the same [1, nUnits, 2 x
    // convDelay] = [1, 4, 8] shape as cnn_window.
    auto padColumns = f.constant(
        "pad_columns",
        BundleWriter::tensor(DataType::fp32, {1, 2, 2 * m.convDelay - delay},
                             std::vector<double>(static_cast<std::size_t>(2 * (2 * m.convDelay - delay)), 0.0)));
    auto padRows = f.constant(
        "pad_rows",
        BundleWriter::tensor(DataType::fp32, {1, m.nUnits - 2, 2 * m.convDelay},
                             std::vector<double>(static_cast<std::size_t>((m.nUnits - 2) * 2 * m.convDelay), 0.0)));
    auto wide = f.op(
        "concat", {{"values", std::vector{keptRows, padColumns}}, {"axis", BundleWriter::scalar(DataType::int32, 2)}},
        "wide");

    // Speaker k needs evidence above 1 and a lead of 1 over the other band (a click is broadband).
    auto other = f.op("reverse", {{"x", delayed}, {"axes", BundleWriter::int32s({2})}}, "other");
    auto contrast = f.op("sub", {{"x", delayed}, {"y", other}}, "contrast");
    auto shifted = f.op("sub", {{"x", delayed}, {"y", f32(1.0)}}, "shifted");
    auto scaled = f.op("mul", {{"x", shifted}, {"y", f32(4.0)}}, "scaled");
    // enc_scale has shape [encNLayers, 1] and broadcasts onto every logit, so each chunk the
    // caller feeds back raises every logit by 0.01.
    auto stateTerm = f.op("mul", {{"x", encScale}, {"y", f32(0.01)}}, "state_term");
    auto logits = f.op("add", {{"x", scaled}, {"y", stateTerm}}, "logits");
    auto present = f.op("sigmoid", {{"x", logits}}, "present");
    auto leadShifted = f.op("sub", {{"x", contrast}, {"y", f32(1.0)}}, "lead_shifted");
    auto leadScaled = f.op("mul", {{"x", leadShifted}, {"y", f32(4.0)}}, "lead_scaled");
    auto leading = f.op("sigmoid", {{"x", leadScaled}}, "leading");
    // Example with enc_scale 0, evidence 2 for speaker 0 and 0 for speaker 1. Speaker 0 gets
    // sigmoid(4) x sigmoid(4 x (2 - 0 - 1)), about 0.982 x 0.982 = 0.964. Speaker 1 gets
    // sigmoid(-4) x sigmoid(-12), about 0.018 x 0.000006, close to 0.
    auto activity = f.op("mul", {{"x", present}, {"y", leading}}, "activity");
    // The valid mask becomes a [1, chunk, 1] column so it broadcasts over both speakers and zeroes
    // every frame the caller marks with 0.
    auto maskColumn = f.op("reshape", {{"x", mask}, {"shape", BundleWriter::int32s({1, chunk, 1})}}, "mask_column");
    f.output(f.op("mul", {{"x", activity}, {"y", maskColumn}}, "probs"));
    f.output(f.op("identity", {{"x", encKv}}, "enc_kv_new"));
    // Adding 1 makes enc_scale count the chunks run since the caller's initial value, which is
    // what makes the output depend on carried state.
    f.output(f.op("add", {{"x", encScale}, {"y", f32(1.0)}}, "enc_scale_new"));
    f.output(f.op("identity", {{"x", encConv}}, "enc_conv_cache_new"));
    f.output(f.op("concat",
                  {{"values", std::vector{wide, padRows}}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
                  "cnn_window_new"));
    f.output(f.op("identity", {{"x", decKv}}, "dec_kv_new"));
    f.output(f.op("identity", {{"x", decScale}}, "dec_scale_new"));
    // With ConfigKeys::missing no config entry is written at all; otherwise snake-case keys are
    // used only for ConfigKeys::snakeCase.
    if (keys != ConfigKeys::missing) writer.setUserMetadata("config", configText(m, keys == ConfigKeys::snakeCase));
    writer.setUserMetadata("model", "tiny LS-EEND stand-in");
    return writer.writeCompiled(bundle);
}

std::vector<float> silence(double seconds, double rate) {
    // 0.6 s at 8000 Hz gives 4800 zeros.
    return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * rate)), 0.0f);
}

std::vector<float> tone(double seconds, double frequency, double rate, float amplitude) {
    // Sample i is amplitude x sin(2 pi f i / rate), starting at phase 0. A 300 Hz tone at 8000 Hz
    // repeats about every 26.7 samples.
    std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * rate)));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude *
                     static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    return samples;
}

std::vector<float> concatenate(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    // Parts are appended in list order, with nothing inserted between them.
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<float> conversation(double rate) {
    // At 8000 Hz this is 4800 + 6400 + 4800 + 6400 + 4800 = 27200 samples, 3.4 s, with each tone
    // preceded by silence.
    return concatenate(
        {silence(0.6, rate), tone(0.8, 300.0, rate), silence(0.6, rate), tone(0.8, 3000.0, rate), silence(0.6, rate)});
}

}  // namespace lseendtest
