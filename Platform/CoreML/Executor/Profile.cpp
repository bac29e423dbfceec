/*
 * Times each graph node's runs and prints a table of them to standard error when the profile is
 * destroyed. The environment variable decides the mode: "1" groups rows by node label, "nodes"
 * also groups by output name, and "load" prints one line per load step instead. Callers take a
 * Mark before a node runs, pass it to record afterwards, and count each prediction. Each node has
 * an Entry of relaxed atomic counters, indexed by node position in the graph. The destructor only
 * reads those counters, so every record call must have finished before it runs.
 */
#include "Platform/CoreML/Executor/Profile.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace coreml::exec {

std::unique_ptr<Profile> Profile::fromEnvironment(const Graph& graph) {
    const char* value = std::getenv("SONARIC_COREML_PROFILE");
    if (!value) return nullptr;
    // Any other value, "load" included, gives no profile. The per-node table and the load-step
    // lines therefore never appear together.
    if (std::strcmp(value, "1") == 0) return std::make_unique<Profile>(graph, false);
    if (std::strcmp(value, "nodes") == 0) return std::make_unique<Profile>(graph, true);
    return nullptr;
}

namespace {

// The variable is read once, on the first call, and the answer is cached. Changing the environment
// later has no effect on load-step output.
bool loadStepsNoted() noexcept {
    static const bool noted = [] {
        const char* value = std::getenv("SONARIC_COREML_PROFILE");
        return value && std::strcmp(value, "load") == 0;
    }();
    return noted;
}

// When this process started, on the monotonic clock: its start time in clock ticks since boot.
double processStartSeconds() noexcept {
    std::string text;
    try {
        // Field 22 of the file (starttime) counts clock ticks since boot. Dividing by the tick
        // rate below turns it into seconds on the same scale as CLOCK_BOOTTIME.
        text = platform::FileIO::readKernelReport("/proc/self/stat", platform::FileIO::kKernelReportBytes);
    } catch (const std::exception&) {  // a diagnostic: without it, times count from the boot
        return 0;
    }
    // The fields after the command name, which may hold spaces and parentheses, follow its last ')'.
    const char* at = std::strrchr(text.c_str(), ')');
    // A report with no ')' or a short field list yields 0, so times are then counted from boot.
    if (!at) return 0;
    unsigned long long start = 0;
    // The format skips fields 3 through 21 (state, then five, seven and six numeric fields) to
    // reach field 22.
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start) != 1)
        return 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(start) / static_cast<double>(ticks) : 0;
}

}  // namespace

void noteLoadStep(const char* step) noexcept {
    if (!loadStepsNoted()) return;
    // The start time is read once, by whichever step is noted first.
    static const double started = processStartSeconds();
    static std::atomic<std::int64_t> previous{0};
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const Profile::Mark now = Profile::mark();
    // The exchange both gives this step its predecessor and publishes this one. The first step
    // finds 0 and prints 0.0 for "since the last".
    const std::int64_t before = previous.exchange(now.wall);
    std::fprintf(stderr,
                 "load step %-34s %9.1f ms since start %8.1f ms since the last %8.1f ms processor (clock %.6f)\n", step,
                 (static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 - started) * 1e3,
                 before ? static_cast<double>(now.wall - before) / 1e6 : 0.0, static_cast<double>(now.processor) / 1e6,
                 static_cast<double>(now.wall) / 1e9);
}

Profile::Mark Profile::mark() noexcept {
    auto read = [](clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        // Nanoseconds in a signed 64-bit value cover roughly 292 years, far beyond any clock
        // reading here.
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return {read(CLOCK_MONOTONIC), read(CLOCK_PROCESS_CPUTIME_ID)};
}

Profile::Profile(const Graph& graph, bool byNode)
    : graph_(graph), nodes_(new Entry[graph.nodes().size()]), byNode_(byNode) {}

std::string Profile::rowName(std::size_t n) const {
    const Node& node = graph_.nodes()[n];
    std::string name = node.label();
    // Without "nodes", or for a node with no outputs, only the label names the row, so all nodes
    // with the same label share it.
    if (!byNode_ || node.outputs.empty()) return name;
    // Repeated blocks (layers) differ only in the numbers in their names: one row for all of them.
    const std::string& output = graph_.values()[static_cast<std::size_t>(node.outputs[0])].name;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    name += ' ';
    // Every run of digits becomes a single '#'. For example, output "layers.12.attn.q_proj"
    // appends " layers.#.attn.q_proj", so the same operation in every layer lands in one row.
    for (std::size_t i = 0; i < output.size();) {
        if (!digit(output[i])) {
            name += output[i++];
            continue;
        }
        name += '#';
        while (i < output.size() && digit(output[i])) ++i;
    }
    return name;
}

Profile::~Profile() {
    struct Row {
        std::int64_t nanoseconds = 0, processorNanoseconds = 0, calls = 0;
    };
    std::map<std::string, Row> rows;
    std::int64_t total = 0, totalProcessor = 0;
    for (std::size_t n = 0; n < graph_.nodes().size(); ++n) {
        // The map merges nodes whose row names are equal. The grand totals still add every node
        // once.
        auto& row = rows[rowName(n)];
        row.nanoseconds += nodes_[n].nanoseconds.load();
        row.processorNanoseconds += nodes_[n].processorNanoseconds.load();
        row.calls += nodes_[n].calls.load();
        total += nodes_[n].nanoseconds.load();
        totalProcessor += nodes_[n].processorNanoseconds.load();
    }
    std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
    // Rows are sorted by wall time, slowest first.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.nanoseconds > b.second.nanoseconds; });
    // With no counted prediction nothing is printed, although the rows were already gathered.
    if (predictions_.load() == 0) return;  // nothing ran after planning: no table
    const auto predictions = std::max<std::int64_t>(predictions_.load(), 1);
    const auto perPrediction = [&](std::int64_t nanoseconds) {
        // Per-prediction milliseconds: for example, 30,000,000 ns over 3 predictions gives 10.000
        // ms.
        return static_cast<double>(nanoseconds) / 1e6 / static_cast<double>(predictions);
    };
    std::fprintf(stderr,
                 "profile of %s: %lld predictions, %.3f ms of operations per prediction, %.3f ms of processor time\n",
                 graph_.programFile().c_str(), static_cast<long long>(predictions_.load()), perPrediction(total),
                 perPrediction(totalProcessor));
    std::fprintf(stderr, "  %-48s %10s %14s %12s %7s %14s %7s\n", "operation", "calls", "ms/prediction", "us/call",
                 "share", "CPU ms/pred.", "share");
    for (const auto& [type, row] : sorted) {
        // Rows whose nodes never recorded a run are left out. This also keeps the per-call mean
        // from dividing by zero.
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
