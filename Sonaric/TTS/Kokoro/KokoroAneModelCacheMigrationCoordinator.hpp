#pragma once
// Replaces compiled Kokoro stage bundles of the legacy form, which lack the flexible-shape
// information of the program ("[FlexibleShapeInformation ="), and repairs what an interrupted
// replacement left behind.
//
// For a bundle N in repository directory D the backup is D/N.pre-flexible-shape-migration, made by a
// rename inside D and removed only after the replacement was verified, so an interruption at any
// point leaves the old bundle, the new one or both. The next call applies one rule per name: a
// bundle whose program has the marker stays and its backup goes; otherwise the backup is put back
// (and, being legacy, migrated again in the same call).
//
// One coordinator serves the process. Calls for one repository directory run one after the other
// (a second call waits until the first has finished, so that its recovery never restores a backup
// under a running download); calls for different directories run side by side. No lock is held
// while the hub downloads.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric {

class KokoroAneModelCacheMigrationCoordinator {
public:
    // The text whose bytes mark a current program file.
    static constexpr std::string_view flexibleShapeMarker = "[FlexibleShapeInformation =";
    static constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";

    // Created on first use, never released.
    static KokoroAneModelCacheMigrationCoordinator& shared();

    // Recovers an interrupted migration in `repoDirectory`, then moves the legacy bundles aside,
    // downloads `repo` into `baseDirectory` again (the hub fetches what is now missing), verifies
    // the replacements and removes the backups. On a failed move, download or verification the
    // moved bundles are rolled back (last moved first, anything partial removed) and the error is
    // thrown: the file system's, the hub's, or KokoroAneError::downloadFailed("Replacement bundles
    // still lack FlexibleShapeInformation: <names>").
    void migrateIfNeeded(Repo repo, const std::filesystem::path& baseDirectory,
                         const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler);

    // The steps, for tests and diagnostics. `requiredBundles` is walked in ascending order.
    void recoverInterruptedMigration(const std::filesystem::path& repoDirectory,
                                     const ModelNames::FileNameSet& requiredBundles);
    std::vector<std::string> legacyBundleNames(const std::filesystem::path& repoDirectory,
                                               const ModelNames::FileNameSet& requiredBundles) const;
    // True when the bundle exists and its program file cannot be read or lacks the marker.
    bool lacksFlexibleShapeInformation(std::string_view bundleName, const std::filesystem::path& repoDirectory) const;
    void rollBack(const std::vector<std::string>& moved, const std::filesystem::path& repoDirectory) const noexcept;

    // True when "model.mil" of the bundle can be read and holds the marker anywhere.
    static bool hasFlexibleShapeInformation(const std::filesystem::path& bundle) noexcept;

private:
    KokoroAneModelCacheMigrationCoordinator();

    // Holds one repository directory for the calling migration; waits (cancellably) while another
    // call holds it.
    class DirectoryGate;

    AppLogger logger_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::filesystem::path> busy_;
};

}  // namespace sonaric
