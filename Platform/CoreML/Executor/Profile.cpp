#include "Platform/CoreML/Executor/Profile.hpp"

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
    if (!value || std::strcmp(value, "1") != 0) return nullptr;
    return std::make_unique<Profile>(graph);
}

Profile::Profile(const Graph& graph) : graph_(graph), nodes_(new Entry[graph.nodes().size()]) {}

Profile::~Profile() {
    struct Row {
        std::int64_t nanoseconds = 0, calls = 0;
    };
    std::map<std::string, Row> rows;
    std::int64_t total = 0;
    for (std::size_t n = 0; n < graph_.nodes().size(); ++n) {
        auto& row = rows[graph_.nodes()[n].label()];
        row.nanoseconds += nodes_[n].nanoseconds.load();
        row.calls += nodes_[n].calls.load();
        total += nodes_[n].nanoseconds.load();
    }
    std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.nanoseconds > b.second.nanoseconds; });
    if (predictions_.load() == 0) return;  // nothing ran after planning: no table
    const auto predictions = std::max<std::int64_t>(predictions_.load(), 1);
    std::fprintf(stderr, "profile of %s: %lld predictions, %.3f ms of operations per prediction\n",
                 graph_.programFile().c_str(), static_cast<long long>(predictions_.load()),
                 static_cast<double>(total) / 1e6 / static_cast<double>(predictions));
    std::fprintf(stderr, "  %-32s %10s %14s %12s %7s\n", "operation", "calls", "ms/prediction", "us/call", "share");
    for (const auto& [type, row] : sorted) {
        if (row.calls == 0) continue;
        std::fprintf(stderr, "  %-32s %10lld %14.3f %12.1f %6.1f%%\n", type.c_str(), static_cast<long long>(row.calls),
                     static_cast<double>(row.nanoseconds) / 1e6 / static_cast<double>(predictions),
                     static_cast<double>(row.nanoseconds) / 1e3 / static_cast<double>(row.calls),
                     total ? 100.0 * static_cast<double>(row.nanoseconds) / static_cast<double>(total) : 0.0);
    }
}

}  // namespace coreml::exec
