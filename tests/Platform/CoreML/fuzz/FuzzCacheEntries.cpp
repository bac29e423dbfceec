// libFuzzer entry point for the layout cache's files: a small bundle is written once, loaded once with
// the cache off (the reference bits) and once with it on (its real entries: the weight file's pack, the
// values computed from constants and the load hint). Each input then rewrites the entries before a
// load and two predictions, which must give the reference bits: an entry that does not check is
// ignored, whatever it holds. An input is a mode byte and edits of the real entries, so that the
// seeds stay valid wherever the keys differ (another machine, another build):
//   byte 0 % 5:   0, 1, 2: edit the pack, the values entry or the hint; the others are left whole
//                 3: a hint whose sizes are the input's, written whole (sealed) through the cache's own
//                    writer: only a hint, so the bits must not change
//                 4: the values entry, its values edited and the entry sealed: a forgery that checks;
//                    other bits may come out (or a refusal), but nothing may break
//   byte 0 / 5:   bit 0, 1, 2: the pack, the values entry, the hint removed before the load
//   then edits:   'o' offset(u32) n(u8) n bytes: overwrite (offset modulo the length + 1, cut at the end)
//                 'r' length(u32):               resize to the length modulo twice the length + 1
//                 'c' kind(u8):                  the real entry of that kind in place of this one
//                 'm' from(u32) to(u32) n(u16):  bytes copied within the entry (a header or a record
//                                                where another one was), offsets as for 'o'
// Anything else (a crash, a sanitizer report, other bits than without the cache, an error the load or
// the predictions report) is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/Runtime/Number.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "tests/Platform/CoreML/ProjectedPositions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace coreml;

constexpr std::size_t kKinds = 3;  // pack, values computed from constants, load hint
constexpr const char* kSuffixes[kKinds] = {".pack", ".derived", ".hint"};
constexpr std::size_t kHeaderBytes = 64;  // an entry's header; its key's length at byte 12

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "CoreMLCacheFuzz: %s\n", what.c_str());
    std::abort();
}

// The cache's bound: no entry it writes is larger.
constexpr std::uint64_t kCacheBytes = std::uint64_t{64} << 20;

std::vector<unsigned char> readFile(const fs::path& path) {
    try {
        const std::string bytes = platform::FileIO::readRegularFile(path, kCacheBytes);
        return {bytes.begin(), bytes.end()};
    } catch (const platform::PlatformError& error) {
        fail("cannot read " + path.string() + ": " + error.what());
    }
}

void writeFile(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

std::vector<double> uniformValues(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> values(n);
    for (auto& v : values) v = uniform(random);
    return values;
}

// Two products over weight-file matrices (laid out and cached as a pack of two parts) and the
// projection of constant "positions" (computed from constants alone: a values entry).
void writeBundle(const fs::path& path) {
    const auto f32 = mil::DataType::fp32;
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", f32, {1, 2, 3, 6});
    auto v = main.input("v", f32, {40, 96});
    auto pos = main.constant("pos", BundleWriter::tensor(f32, {1, 7, 12}, uniformValues(84, 41)),
                             BundleWriter::Storage::weightFile);
    auto w = main.constant("w", BundleWriter::tensor(f32, {12, 12}, uniformValues(144, 42)),
                           BundleWriter::Storage::weightFile);
    auto big = main.constant("big", BundleWriter::tensor(f32, {160, 96}, uniformValues(160 * 96, 43)),
                             BundleWriter::Storage::weightFile);
    auto h = main.input("h", mil::DataType::fp16, {40, 96});
    auto half = main.constant("half", BundleWriter::tensor(mil::DataType::fp16, {48, 96}, uniformValues(48 * 96, 44)),
                              BundleWriter::Storage::weightFile);
    test::addProjectedPositions(main, x, pos, w, f32);
    main.output(main.op("linear", {{"x", v}, {"weight", big}}, "z"));
    main.output(main.op("linear", {{"x", h}, {"weight", half}}, "g"));
    writer.writeCompiled(path);
}

using Outputs = std::map<std::string, std::vector<unsigned char>>;

// The bits of every output of a load's first two predictions.
Outputs loadAndPredict(const fs::path& bundle) {
    auto model = MLModel::load(bundle);
    Outputs outputs;
    for (unsigned seed : {5u, 6u}) {
        std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
        for (const auto& [name, shape] :
             std::map<std::string, std::vector<std::int64_t>>{{"x", {1, 2, 3, 6}}, {"v", {40, 96}}, {"h", {40, 96}}}) {
            auto array = std::make_shared<MLMultiArray>(
                shape, name == "h" ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32);
            const auto values = uniformValues(static_cast<std::size_t>(array->count()), seed + name[0]);
            for (std::int64_t i = 0; i < array->count(); ++i)
                array->set(i, Number(values[static_cast<std::size_t>(i)]));
            inputs[name] = array;
        }
        auto result = model->prediction(MLDictionaryFeatureProvider(inputs));
        for (const char* name : {"y", "r", "u", "z", "g"}) {
            auto out = result->multiArray(name);
            if (!out) fail(std::string("no output ") + name);
            const auto* bytes = static_cast<const unsigned char*>(out->dataPointer());
            outputs[name + std::to_string(seed)].assign(
                bytes, bytes + out->count() * (out->dataType() == MLMultiArrayDataType::Float16 ? 2 : 4));
        }
    }
    return outputs;
}

struct State {
    fs::path scratch, bundle, folder;
    Outputs reference;
    std::array<fs::path, kKinds> paths;
    std::array<std::vector<unsigned char>, kKinds> real;
    std::string valuesName, valuesKey, hintName, hintKey;
};
State* state = nullptr;

void useCache(bool on) {
    compute::LayoutCacheSettings settings;
    settings.enabled = on;
    settings.directory = state->folder;
    settings.maximumBytes = kCacheBytes;
    compute::setLayoutCacheSettings(settings);
}

// The length of the key an entry holds after its header.
std::uint32_t keyBytesOf(const std::vector<unsigned char>& entry) {
    if (entry.size() < kHeaderBytes) fail("an entry shorter than its header");
    std::uint32_t keyBytes = 0;
    std::memcpy(&keyBytes, entry.data() + 12, sizeof keyBytes);
    if (entry.size() - kHeaderBytes < keyBytes) fail("an entry shorter than its key");
    return keyBytes;
}

// The key an entry holds after its kind's title (what the caller gave; the machine and the code come
// before it).
std::string keyAfter(const std::vector<unsigned char>& entry, const std::string& title) {
    const std::uint32_t keyBytes = keyBytesOf(entry);
    const std::string key(reinterpret_cast<const char*>(entry.data()) + kHeaderBytes, keyBytes);
    const auto at = key.find(title);
    if (at == std::string::npos) fail("no '" + title + "' in an entry's key");
    return key.substr(at + title.size());
}

// The values an entry holds: its last `bytes` bytes.
std::vector<unsigned char> valuesOf(const std::vector<unsigned char>& entry, std::size_t bytes) {
    return {entry.end() - static_cast<std::ptrdiff_t>(bytes), entry.end()};
}

std::size_t valuesBytes() {
    // After the header and the key, on the next page (these values take less than 2 MB).
    const auto& entry = state->real[1];
    const std::size_t blob = (kHeaderBytes + keyBytesOf(entry) + 4095) / 4096 * 4096;
    return entry.size() - blob;
}

// Finds the real entries of a load and the names and keys the cache's writers need to seal forgeries,
// checking that they write the real entries again byte for byte.
void findRealEntries() {
    for (std::size_t k = 0; k < kKinds; ++k) {
        for (const auto& item : fs::directory_iterator(state->folder))
            if (item.path().filename().string().ends_with(kSuffixes[k])) {
                if (!state->paths[k].empty()) fail(std::string("two entries ending in ") + kSuffixes[k]);
                state->paths[k] = item.path();
            }
        if (state->paths[k].empty()) fail(std::string("no entry ending in ") + kSuffixes[k]);
        state->real[k] = readFile(state->paths[k]);
    }
    const std::string program = fs::absolute(state->bundle / "model.mil").lexically_normal().string();
    state->valuesName = "program " + program + "\nfunction main";
    state->valuesKey = keyAfter(state->real[1], "values computed from constants\n");
    state->hintName = "first pages of " + program;
    state->hintKey = keyAfter(state->real[2], "load hint\n");
    const auto values = valuesOf(state->real[1], valuesBytes());
    compute::storeDerivedValues(state->valuesName, state->valuesKey, values.data(), values.size());
    if (readFile(state->paths[1]) != state->real[1]) fail("a sealed values entry differs from the real one");
    const auto hint = valuesOf(state->real[2], 16);
    compute::storeLoadHint(state->hintName, state->hintKey, hint.data(), hint.size());
    if (readFile(state->paths[2]) != state->real[2]) fail("a sealed hint differs from the real one");
}

void cleanUp() {
    if (!state) return;
    std::error_code ignored;
    fs::remove_all(state->scratch, ignored);
}

// Reads `n` bytes (fewer at the end) as a little-endian number.
std::uint32_t take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n && size > 0; ++i, ++data, --size) value |= std::uint32_t{*data} << (8 * i);
    return value;
}

std::vector<unsigned char> edited(std::vector<unsigned char> bytes, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const char op = static_cast<char>(take(data, size, 1));
        if (op == 'o') {
            const std::size_t offset = take(data, size, 4) % (bytes.size() + 1);
            std::size_t n = std::min<std::size_t>(take(data, size, 1), size);
            n = std::min(n, bytes.size() - offset);
            std::memcpy(bytes.data() + offset, data, n);
            data += n;
            size -= n;
        } else if (op == 'r') {
            bytes.resize(take(data, size, 4) % (2 * bytes.size() + 1));
        } else if (op == 'c') {
            bytes = state->real[take(data, size, 1) % kKinds];
        } else if (op == 'm') {
            const std::size_t from = take(data, size, 4) % (bytes.size() + 1);
            const std::size_t to = take(data, size, 4) % (bytes.size() + 1);
            const std::size_t n = std::min<std::size_t>({take(data, size, 2), bytes.size() - from, bytes.size() - to});
            std::memmove(bytes.data() + to, bytes.data() + from, n);
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("SONARIC_COREML_MEMORY_LIMIT", "64M", 0);
    ::setenv("SONARIC_COREML_MAX_LOOP_ITERATIONS", "100000", 0);
    ::setenv("SONARIC_COREML_THREADS", "1", 0);
    state = new State;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/coreml-cache-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
    state->scratch = pattern;
    std::atexit(cleanUp);
    state->bundle = state->scratch / "Cached.mlmodelc";
    state->folder = state->scratch / "cache";
    writeBundle(state->bundle);
    if (compute::codeIdentity().empty()) fail("this build has no build ID: nothing computed is cached");
    useCache(false);
    state->reference = loadAndPredict(state->bundle);
    useCache(true);
    // The first load writes the pack, the values and the hint; the second reads them back.
    for (int load = 0; load < 2; ++load) {
        if (loadAndPredict(state->bundle) != state->reference) fail("the cache changed the bits of a real entry");
        compute::finishLayoutCacheWrites();
    }
    findRealEntries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0] % 5, removed = data[0] / 5;
    ++data;
    --size;
    for (std::size_t k = 0; k < kKinds; ++k) {
        std::error_code ignored;
        fs::remove(state->paths[k], ignored);
        if (!(removed & (1u << k))) writeFile(state->paths[k], state->real[k]);
    }
    if (mode < kKinds) {
        writeFile(state->paths[mode], edited(state->real[mode], data, size));
    } else if (mode == 3) {
        std::uint64_t sizes[2] = {};
        std::memcpy(sizes, data, std::min(size, sizeof sizes));
        compute::storeLoadHint(state->hintName, state->hintKey, sizes, sizeof sizes);
    } else {
        const auto real = valuesOf(state->real[1], valuesBytes());
        auto values = edited(real, data, size);
        values.resize(real.size());
        compute::storeDerivedValues(state->valuesName, state->valuesKey, values.data(), values.size());
    }
    try {
        if (loadAndPredict(state->bundle) != state->reference && mode != 4) fail("other bits than without the cache");
    } catch (const platform::PlatformError& error) {
        if (mode != 4) fail(std::string("refused with the cache's entries: ") + error.what());
    }
    compute::finishLayoutCacheWrites();
    // Whatever was written in the meantime was renamed into place or removed.
    for (const auto& item : fs::directory_iterator(state->folder))
        if (item.path().extension() == ".tmp") fail("a temporary file left behind: " + item.path().string());
    return 0;
}
