/*
 * Each call runs under a per-directory gate and then takes its steps in a fixed order: recovery,
 * detection, moving bundles aside, the hub download, verification and backup removal. Each step
 * relies on the earlier ones having left only bundles, backups or both. The only state shared
 * between calls is the gate's set of busy directories, guarded by mutex_ and signalled through
 * released_. An existing bundle whose program file cannot be read counts as legacy, so it leads to
 * a download rather than an error.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// A program far larger than any Kokoro model's is not one: it is not searched.
constexpr std::size_t maximumProgramBytes = std::size_t{512} << 20;

fs::path backupOf(const fs::path& repoDirectory, std::string_view name) {
    return repoDirectory / (std::string(name) + std::string(KokoroAneModelCacheMigrationCoordinator::backupSuffix));
}

// Puts ", " only between names: {"a", "b"} gives "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

class KokoroAneModelCacheMigrationCoordinator::DirectoryGate {
public:
    // Waits until no other gate holds an equal path, then claims it. busy_ compares paths by
    // value, which is why migrateIfNeeded passes a lexically normalised path.
    DirectoryGate(KokoroAneModelCacheMigrationCoordinator& owner, fs::path directory)
        : owner_(owner), directory_(std::move(directory)) {
        std::unique_lock lock(owner_.mutex_);
        // A loop rather than one wait: a wakeup may be spurious, or another waiter may claim the
        // directory first, so the set is checked again each time.
        while (owner_.busy_.contains(directory_)) {
            // Short waits, so that a cancelled caller gives up instead of waiting out a download.
            owner_.released_.wait_for(lock, std::chrono::milliseconds(20));
            // Throwing here happens before the insert, so no destructor runs and busy_ correctly
            // keeps no claim for this caller.
            if (platform::Task<>::isCancelled()) {
                lock.unlock();
                platform::Task<>::checkCancellation();
            }
        }
        owner_.busy_.insert(directory_);
    }
    // One condition variable serves every directory, so all waiters wake and each checks its own
    // path again.
    ~DirectoryGate() {
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.busy_.erase(directory_);
        }
        owner_.released_.notify_all();
    }
    DirectoryGate(const DirectoryGate&) = delete;
    DirectoryGate& operator=(const DirectoryGate&) = delete;

private:
    KokoroAneModelCacheMigrationCoordinator& owner_;
    fs::path directory_;
};

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_("KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    // Built once by static initialisation and never deleted, so the instance is never destroyed.
    static auto* instance = new KokoroAneModelCacheMigrationCoordinator();
    return *instance;
}

// Any exception from opening or reading the program file yields false, so a damaged bundle is
// replaced rather than reported.
bool KokoroAneModelCacheMigrationCoordinator::hasFlexibleShapeInformation(const fs::path& bundle) noexcept {
    try {
        const auto file = platform::MappedFile::open(bundle / "model.mil", maximumProgramBytes);
        return file.text().find(flexibleShapeMarker) != std::string_view::npos;
    } catch (...) {
        return false;
    }
}

bool KokoroAneModelCacheMigrationCoordinator::lacksFlexibleShapeInformation(std::string_view bundleName,
                                                                            const fs::path& repoDirectory) const {
    const fs::path bundle = repoDirectory / bundleName;
    // A missing bundle is not legacy, so it is neither moved aside nor a reason to download here.
    return platform::FileManager::itemExists(bundle) && !hasFlexibleShapeInformation(bundle);
}

std::vector<std::string> KokoroAneModelCacheMigrationCoordinator::legacyBundleNames(
    const fs::path& repoDirectory, const ModelNames::FileNameSet& requiredBundles) const {
    std::vector<std::string> names;
    for (const auto& name : requiredBundles)
        if (lacksFlexibleShapeInformation(name, repoDirectory)) names.push_back(name);
    return names;
}

// Only names with a backup are touched. A bundle that has the marker keeps its place and loses the
// backup; failing to remove that backup is only logged. Otherwise whatever sits at the bundle
// path, possibly a partial download, is removed and the backup put back; errors here propagate
// before anything new is moved.
void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(
    const fs::path& repoDirectory, const ModelNames::FileNameSet& requiredBundles) {
    for (const auto& name : requiredBundles) {
        const fs::path bundle = repoDirectory / name;
        const fs::path backup = backupOf(repoDirectory, name);
        if (!platform::FileManager::itemExists(backup)) continue;
        if (hasFlexibleShapeInformation(bundle)) {
            try {
                platform::FileManager::removeItem(backup);
            } catch (...) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                platform::localizedDescription(std::current_exception()));
            }
            continue;
        }
        if (platform::FileManager::itemExists(bundle)) platform::FileManager::removeItem(bundle);
        platform::FileManager::moveItem(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

// Newest first. When removing the bundle fails, the backup is left in place for a later recovery.
// Errors are logged and never thrown, so every name is tried and the caller rethrows its own
// error.
void KokoroAneModelCacheMigrationCoordinator::rollBack(const std::vector<std::string>& moved,
                                                       const fs::path& repoDirectory) const noexcept {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path bundle = repoDirectory / *it;
        const fs::path backup = backupOf(repoDirectory, *it);
        try {
            if (platform::FileManager::itemExists(bundle)) platform::FileManager::removeItem(bundle);
        } catch (...) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                          platform::localizedDescription(std::current_exception()));
            continue;
        }
        try {
            if (platform::FileManager::itemExists(backup)) platform::FileManager::moveItem(backup, bundle);
        } catch (...) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                          platform::localizedDescription(std::current_exception()));
        }
    }
}

void KokoroAneModelCacheMigrationCoordinator::migrateIfNeeded(Repo repo, const fs::path& baseDirectory,
                                                              const fs::path& repoDirectory,
                                                              const DownloadProgressHandler& progressHandler) {
    const auto& bundles = ModelNames::KokoroAne::requiredCoreMLModels();
    // The gate is held through the download, so a concurrent call's recovery cannot restore
    // backups underneath it.
    const DirectoryGate gate(*this, repoDirectory.lexically_normal());

    // Recovery comes first, so a bundle it restored shows up as legacy below and is migrated in
    // this same call.
    recoverInterruptedMigration(repoDirectory, bundles);
    const auto legacy = legacyBundleNames(repoDirectory, bundles);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(legacy));

    std::vector<std::string> moved;
    // A name enters moved only after its rename succeeds. With legacy {A, B, C} and a failure on
    // B, only A is restored.
    for (const auto& name : legacy) {
        try {
            platform::FileManager::moveItem(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            rollBack(moved, repoDirectory);
            throw;
        }
        moved.push_back(name);
    }

    try {
        ModelHub::download(repo, baseDirectory, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (...) {
        rollBack(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillLacking;
    // A replacement that is absent or still legacy fails the whole migration, and every moved
    // bundle is rolled back, good replacements included.
    for (const auto& name : moved)
        if (!hasFlexibleShapeInformation(repoDirectory / name)) stillLacking.push_back(name);
    if (!stillLacking.empty()) {
        rollBack(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillLacking));
    }

    // Removing a backup may fail harmlessly: the next recovery finds the bundle current and
    // deletes the leftover backup.
    for (const auto& name : moved) {
        const fs::path backup = backupOf(repoDirectory, name);
        try {
            platform::FileManager::removeItem(backup);
        } catch (...) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " +
                            platform::localizedDescription(std::current_exception()));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

}  // namespace sonaric
