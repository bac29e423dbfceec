#pragma once
// Time spent per operation, for finding where a model's predictions go.
//
// Collected only when SONARIC_COREML_PROFILE is set to 1 when the model loads; the table (per operation
// type: calls, total and mean time, share) goes to standard error when the model is released. Set to
// "nodes", the rows are per operation and output name, numbers in the names folded together (so the
// same operation of every layer of a stack shares one row). The processor time is the whole process's
// over each operation (all of its threads): a fair figure while predictions run one at a time, and
// over many calls, since the system brings the other threads' time up to date at its own ticks (a
// short operation may be charged a few milliseconds of a neighbour's).
// Recording is lock-free, so concurrent predictions may share one profile. The first prediction for
// each set of input shapes plans buffers and lays out weights; it is left out, so that the table shows
// the steady state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreml::exec {

class Graph;

// With SONARIC_COREML_PROFILE set to "load", each step of a model's load goes to standard error as it
// ends: the wall-clock time since the process started and since the previous step, and the whole
// process's processor time (all threads), so that a slow start shows which step to look at.
void noteLoadStep(const char* step) noexcept;

class Profile {
public:
    static std::unique_ptr<Profile> fromEnvironment(const Graph& graph);
    Profile(const Graph& graph, bool byNode);
    ~Profile();

    // Wall-clock and process processor time (all threads) at one moment.
    struct Mark {
        std::int64_t wall = 0, processor = 0;
    };
    static Mark mark() noexcept;

    void record(std::size_t node, Mark start) noexcept {
        const Mark end = mark();
        nodes_[node].nanoseconds.fetch_add(end.wall - start.wall, std::memory_order_relaxed);
        nodes_[node].processorNanoseconds.fetch_add(end.processor - start.processor, std::memory_order_relaxed);
        nodes_[node].calls.fetch_add(1, std::memory_order_relaxed);
    }
    void countPrediction() noexcept { predictions_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Entry {
        std::atomic<std::int64_t> nanoseconds{0}, processorNanoseconds{0}, calls{0};
    };
    const Graph& graph_;
    std::unique_ptr<Entry[]> nodes_;
    std::atomic<std::int64_t> predictions_{0};
    bool byNode_ = false;

    std::string rowName(std::size_t node) const;
};

}  // namespace coreml::exec
