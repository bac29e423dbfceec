/*
 * Manages one Supertonic-3 model store and the synthesizer built on it. initialize loads outside
 * the lock and publishes store and synthesizer together, only once every step has succeeded;
 * synthesize copies the synthesizer pointer under the lock and runs every chunk without holding
 * it; cleanup detaches both under the lock and unloads the models afterwards. Because synthesize
 * holds its own reference, a concurrent cleanup cannot free the synthesizer while a call is still
 * running.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonaric {

namespace {

// A table of 0x110000 entries as JSON text is well below this.
constexpr std::size_t maximumIndexerBytes = 64u << 20;

// Reads the code-point table as a JSON array with a size cap. Every failure (reading, a non-array
// top level, a non-integer element) is rethrown as unicodeIndexerLoadFailed carrying the described
// cause.
std::vector<std::int64_t> readIndexer(const std::filesystem::path& file) {
    try {
        const auto json = platform::JSON::readRegularFile(file, maximumIndexerBytes);
        if (!json.is_array()) throw std::runtime_error("expected an array of integers");
        std::vector<std::int64_t> table;
        table.reserve(json.size());
        for (const auto& value : json) {
            const auto id = platform::JSON::integerValue(value);
            // The element index is table.size() at the moment of failure: for [3, "a"] the message
            // names element 1.
            if (!id) throw std::runtime_error("element " + std::to_string(table.size()) + " is not an integer");
            table.push_back(*id);
        }
        return table;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(platform::describing(error));
    }
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       coreml::MLComputeUnits computeUnits, Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3RandomSource random)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      random_(std::move(random)) {}

// Uses the default random source and initializes at once; if initialize throws, the unique_ptr
// frees the manager before the error reaches the caller.
std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, coreml::MLComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

void Supertonic3Manager::initialize() {
    {
        std::lock_guard lock(mutex_);
        // Only the check runs under the lock, so loading never blocks isAvailable or synthesize.
        // Two concurrent first calls can both load; the store published later replaces the earlier
        // one.
        if (synthesizer_) return;
    }
    // A store whose load failed is dropped here, so its partial state never serves a later call.
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { store->loadIfNeeded(); });
    const auto repo = store->repoDirectory();
    // A load that reported no repository folder counts as not initialized.
    if (!repo) throw Supertonic3Error::notInitialized();
    // A missing or bad table throws here, before anything is published, so the freshly loaded
    // store is simply released.
    Supertonic3UnicodeProcessor processor{readIndexer(*repo / "unicode_indexer.json")};
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), store,
                                                                      std::move(processor), random_);
    {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    // coreml::name may find no name for the units, in which case the log says "unknown".
    logger_.info("Supertonic-3 ready (compute units: " + std::string(coreml::name(computeUnits_).value_or("unknown")) +
                 ")");
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

Supertonic3ChunkAudio Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                     const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                                                     float speed, float silenceDuration) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    // CJK languages get their own chunk length limit; every other language uses the Latin limit.
    const auto limit = Supertonic3Constants::isCJKLanguage(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                     : Supertonic3Constants::maxChunkLengthLatin;
    const auto chunks = Supertonic3TextChunker::chunk(text, limit);
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    const auto sampleRate = synthesizer->store()->config().ae.sampleRate;
    // Converts the gap to samples in double: 0.3 s at a sample rate of 44100 gives 13230.0.
    // Infinite or NaN values, and counts above the int32 maximum, are refused.
    const double silenceSamples = static_cast<double>(silenceDuration) * static_cast<double>(sampleRate);
    if (!std::isfinite(silenceSamples) || silenceSamples > std::numeric_limits<std::int32_t>::max())
        throw Supertonic3Error::inferenceFailed(
            "silence", "silence of " + std::to_string(silenceDuration) + " s does not fit the sample range");
    // Anything below one sample, negative values included, produces no gap; larger values are
    // truncated, so 13230.7 becomes 13230.
    const std::size_t silence = silenceSamples >= 1 ? static_cast<std::size_t>(silenceSamples) : 0;

    Supertonic3ChunkAudio result;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto piece = synthesizer->synthesize(chunks[i], language, style, totalSteps, speed);
        // The first chunk is taken whole, duration included; each later chunk is preceded by one
        // gap, so three chunks have two gaps.
        if (i == 0) {
            result = std::move(piece);
            continue;
        }
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), piece.samples.begin(), piece.samples.end());
        // Duration adds silenceDuration in seconds for each gap, not the truncated sample count.
        result.duration += piece.duration + silenceDuration;
    }
    return result;
}

// The store is taken out under the lock and unloaded outside it; afterwards isAvailable is false
// and initialize can build everything again.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // The store is null if the manager was never initialized or was already cleaned up.
    if (store) store->unload();
}

}  // namespace sonaric
