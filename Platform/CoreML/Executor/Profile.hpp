#pragma once
// Time spent per operation, for finding where a model's predictions go.
//
// Collected only when SONARIC_COREML_PROFILE is set to 1 when the model loads; the table (per operation
// type: calls, total and mean time, share) goes to standard error when the model is released.
// Recording is lock-free, so concurrent predictions may share one profile. The first prediction for
// each set of input shapes plans buffers and lays out weights; it is left out, so that the table shows
// the steady state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreml::exec {

class Graph;

class Profile {
public:
    static std::unique_ptr<Profile> fromEnvironment(const Graph& graph);
    explicit Profile(const Graph& graph);
    ~Profile();

    void record(std::size_t node, std::int64_t nanoseconds) noexcept {
        nodes_[node].nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
        nodes_[node].calls.fetch_add(1, std::memory_order_relaxed);
    }
    void countPrediction() noexcept { predictions_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Entry {
        std::atomic<std::int64_t> nanoseconds{0}, calls{0};
    };
    const Graph& graph_;
    std::unique_ptr<Entry[]> nodes_;
    std::atomic<std::int64_t> predictions_{0};
};

}  // namespace coreml::exec
