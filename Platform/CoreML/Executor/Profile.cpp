#include "Platform/CoreML/Executor/Profile.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Platform/CoreML/Executor/Graph.hpp"

namespace coreml::exec {

std::unique_ptr<Profile> Profile::fromEnvironment(const Graph& graph) {
    const char* value = std::getenv("SONARIC_COREML_PROFILE");
    if (!value) return nullptr;
    if (std::strcmp(value, "1") == 0) return std::make_unique<Profile>(graph, false);
    if (std::strcmp(value, "nodes") == 0) return std::make_unique<Profile>(graph, true);
    return nullptr;
}

Profile::Mark Profile::mark() noexcept {
    auto read = [](clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return {read(CLOCK_MONOTONIC), read(CLOCK_PROCESS_CPUTIME_ID)};
}

Profile::Profile(const Graph& graph, bool byNode)
    : graph_(graph), nodes_(new Entry[graph.nodes().size()]), byNode_(byNode) {}

std::string Profile::rowName(std::size_t n) const {
    const Node& node = graph_.nodes()[n];
    std::string name = node.label();
    if (!byNode_ || node.outputs.empty()) return name;
    // Repeated blocks (layers) differ only in the numbers in their names: one row for all of them.
    std::string output = graph_.values()[static_cast<std::size_t>(node.outputs[0])].name;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] < '0' || output[i] > '9') continue;
        std::size_t end = i;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
        output.replace(i, end - i, "#");
    }
    return name + " " + output;
}

Profile::~Profile() {
    struct Row {
        std::int64_t nanoseconds = 0, processorNanoseconds = 0, calls = 0;
    };
    std::map<std::string, Row> rows;
    std::int64_t total = 0, totalProcessor = 0;
    for (std::size_t n = 0; n < graph_.nodes().size(); ++n) {
        auto& row = rows[rowName(n)];
        row.nanoseconds += nodes_[n].nanoseconds.load();
        row.processorNanoseconds += nodes_[n].processorNanoseconds.load();
        row.calls += nodes_[n].calls.load();
        total += nodes_[n].nanoseconds.load();
        totalProcessor += nodes_[n].processorNanoseconds.load();
    }
    std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.nanoseconds > b.second.nanoseconds; });
    if (predictions_.load() == 0) return;  // nothing ran after planning: no table
    const auto predictions = std::max<std::int64_t>(predictions_.load(), 1);
    const auto perPrediction = [&](std::int64_t nanoseconds) {
        return static_cast<double>(nanoseconds) / 1e6 / static_cast<double>(predictions);
    };
    std::fprintf(stderr,
                 "profile of %s: %lld predictions, %.3f ms of operations per prediction, %.3f ms of processor time\n",
                 graph_.programFile().c_str(), static_cast<long long>(predictions_.load()), perPrediction(total),
                 perPrediction(totalProcessor));
    std::fprintf(stderr, "  %-48s %10s %14s %12s %7s %14s %7s\n", "operation", "calls", "ms/prediction", "us/call",
                 "share", "CPU ms/pred.", "share");
    for (const auto& [type, row] : sorted) {
        if (row.calls == 0) continue;
        std::fprintf(stderr, "  %-48s %10lld %14.3f %12.1f %6.1f%% %14.3f %6.1f%%\n", type.c_str(),
                     static_cast<long long>(row.calls), perPrediction(row.nanoseconds),
                     static_cast<double>(row.nanoseconds) / 1e3 / static_cast<double>(row.calls),
                     total ? 100.0 * static_cast<double>(row.nanoseconds) / static_cast<double>(total) : 0.0,
                     perPrediction(row.processorNanoseconds),
                     totalProcessor
                         ? 100.0 * static_cast<double>(row.processorNanoseconds) / static_cast<double>(totalProcessor)
                         : 0.0);
    }
}

}  // namespace coreml::exec
