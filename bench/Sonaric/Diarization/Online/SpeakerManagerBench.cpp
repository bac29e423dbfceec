// assignSpeaker against a database of 1,000 speakers with full 50-entry histories, on one core:
// a query that matches nobody (the scan alone) and one that matches and updates a speaker (the scan,
// the history step and the recomputation of the main embedding).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/SpeakerManager.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace {

using sonaric::SpeakerManager;

constexpr std::size_t kSpeakers = 1000;

std::vector<float> randomUnit(std::mt19937_64& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(SpeakerManager::embeddingSize);
    for (float& x : v) x = normal(rng);
    return sonaric::l2Normalize(v);
}

SpeakerManager database(std::mt19937_64& rng, std::vector<std::vector<float>>& voices) {
    // Info lines on every call would measure the log, not the database.
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::error);
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    for (std::size_t i = 0; i < kSpeakers; ++i) {
        voices.push_back(randomUnit(rng));
        std::vector<sonaric::RawEmbedding> history;
        for (std::size_t k = 0; k < sonaric::Speaker::maxRawEmbeddings; ++k)
            history.emplace_back(platform::UUID(), voices.back(), platform::Date::now());
        manager.upsertSpeaker(std::to_string(i + 1), std::nullopt, voices.back(), 10.0f, history, 50);
    }
    return manager;
}

void assignUnknownVoice(benchmark::State& state) {
    std::mt19937_64 rng(1);
    std::vector<std::vector<float>> voices;
    SpeakerManager manager = database(rng, voices);
    const std::vector<float> stranger = randomUnit(rng);
    for (auto _ : state) {
        // Too short to create a speaker: the table stays as it is.
        auto result = manager.assignSpeaker(stranger, 0.5f);
        benchmark::DoNotOptimize(result);
    }
    state.counters["speakers"] = static_cast<double>(manager.speakerCount());
}

void assignKnownVoice(benchmark::State& state) {
    std::mt19937_64 rng(2);
    std::vector<std::vector<float>> voices;
    SpeakerManager manager = database(rng, voices);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::vector<float>> queries;
    for (std::size_t i = 0; i < 64; ++i) {
        std::vector<float> q = voices[(i * 97) % kSpeakers];
        for (float& x : q) x += noise(rng);
        queries.push_back(q);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto result = manager.assignSpeaker(queries[next++ % queries.size()], 2.0f);
        if (!result) state.SkipWithError("the voice was not matched");
        benchmark::DoNotOptimize(result);
    }
    state.counters["speakers"] = static_cast<double>(manager.speakerCount());
}

}  // namespace

BENCHMARK(assignUnknownVoice)->Unit(benchmark::kMicrosecond);
BENCHMARK(assignKnownVoice)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
