// Diarization error rate over one hour at a 10-ms step (360,001 frames) with 10 reference and 10
// hypothesis speakers: alternating turns of 1 to 10 s with some overlap, and a hypothesis with
// shifted boundaries, relabelled speakers and a few wrong turns.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Sonaric/Diarization/Online/DiarizationDER.hpp"

namespace {

using Segments = std::vector<sonaric::DERSpeakerSegment>;

void oneHour(Segments& ref, Segments& hyp) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> turn(1.0, 10.0), shift(-0.3, 0.3), unit(0.0, 1.0);
    std::uniform_int_distribution<int> speaker(0, 9);
    double t = 0;
    while (t < 3600.0) {
        const double length = turn(rng);
        const int who = speaker(rng);
        const double end = std::min(3600.0, t + length);
        ref.push_back({"R" + std::to_string(who), t, end});
        const int guessed = unit(rng) < 0.1 ? speaker(rng) : who;
        hyp.push_back({"H" + std::to_string((guessed * 7) % 10), std::max(0.0, t + shift(rng)), end + shift(rng)});
        // A tenth of the turns overlap the next one a little.
        t = end - (unit(rng) < 0.1 ? 0.5 : 0.0);
    }
}

void derOneHour(benchmark::State& state) {
    Segments ref, hyp;
    oneHour(ref, hyp);
    sonaric::DERResult result;
    for (auto _ : state) {
        result = sonaric::DiarizationDER::compute(ref, hyp, 0.01, 0.25);
        benchmark::ClobberMemory();
    }
    state.counters["der"] = result.der;
    state.counters["segments"] = static_cast<double>(ref.size() + hyp.size());
}

}  // namespace

BENCHMARK(derOneHour)->Unit(benchmark::kMillisecond);
