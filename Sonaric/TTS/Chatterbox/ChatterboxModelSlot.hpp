#pragma once
// The loaded model set of a Chatterbox manager (multilingual or Tindel): absent until the first
// initialisation or synthesis loads it, then kept until the manager goes.
//
// The mutex guards only reading and setting the pointer, never the load itself: a load downloads
// and predicts nothing under it, so two first calls may both load (the one stored last is kept) and
// overlapping syntheses share the models read-only.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

template <typename Models>
class ChatterboxModelSlot {
public:
    using Loader = std::function<Models(const DownloadProgressHandler& progressHandler)>;

    explicit ChatterboxModelSlot(Loader loader) : loader_(std::move(loader)) {}

    bool isLoaded() const {
        std::lock_guard lock(mutex_);
        return models_ != nullptr;
    }

    // Loads unless loaded; true when this call loaded. Loader errors pass through and leave the slot
    // empty.
    bool load(const DownloadProgressHandler& progressHandler) {
        if (isLoaded()) return false;
        auto loaded = std::make_shared<const Models>(loader_(progressHandler));
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
        return true;
    }

    // The loaded set; null while absent.
    std::shared_ptr<const Models> current() const {
        std::lock_guard lock(mutex_);
        return models_;
    }

private:
    Loader loader_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Models> models_;
};

}  // namespace sonaric
