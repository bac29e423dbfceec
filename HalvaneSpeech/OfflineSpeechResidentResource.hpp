#pragma once
// The one resident recogniser of the process: loaded on first use, kept while at least one open
// connection holds a lease on it (a successful warm-up), dropped when asked.
//
// It has no lock of its own: only work that runs on the work queue touches it, and the queue never
// runs two jobs at once (each job starts after the previous one's task has ended, which orders
// their memory accesses).

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace halvane::speech {

template <typename Resource>
class OfflineSpeechResidentResource {
public:
    using Load = std::function<std::shared_ptr<Resource>()>;
    using Cleanup = std::function<void(const std::shared_ptr<Resource>&)>;

    OfflineSpeechResidentResource(Load load, Cleanup cleanup) : load(std::move(load)), cleanup(std::move(cleanup)) {}

    // The resource, loaded first when there is none. A load that finishes just as the job is
    // cancelled is cleaned up at once and not kept.
    std::shared_ptr<Resource> get() {
        platform::Task<>::checkCancellation();
        if (resource) return resource;
        auto loaded = load();
        if (platform::Task<>::isCancelled()) {
            cleanup(loaded);
            platform::Task<>::checkCancellation();
        }
        resource = loaded;
        return resource;
    }

    // Drops the resource whatever the leases say; the callers decide when that is right.
    void unload() noexcept {
        auto dropped = std::exchange(resource, nullptr);
        if (dropped) cleanup(dropped);
    }

    // The warm-up of a connection: the resource loaded, then the connection's lease recorded. A
    // failed or cancelled warm-up leaves no lease, and nothing loaded unless another lease exists.
    void warm(const platform::UUID& lease) {
        try {
            platform::Task<>::checkCancellation();
            get();
            platform::Task<>::checkCancellation();
        } catch (...) {
            if (owners.empty()) unload();
            throw;
        }
        owners.insert(lease);
    }

    // A connection's close: its lease (if it took one) given back, the resource dropped with the last.
    void releaseLease(const platform::UUID& lease) noexcept {
        owners.erase(lease);
        if (owners.empty()) unload();
    }

    // After a transcription or dictation: the resource stays only while somebody holds a lease.
    void unloadUnlessLeased() noexcept {
        if (owners.empty()) unload();
    }

    std::shared_ptr<Resource> resource;
    std::set<platform::UUID> owners;
    Load load;
    Cleanup cleanup;
};

}  // namespace halvane::speech
