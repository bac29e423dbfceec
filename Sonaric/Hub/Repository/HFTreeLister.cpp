/*
 * Walks a hub repository depth-first through the tree API. listTree starts listDirectory at depth
 * 0. For one directory, listDirectory fetches each page through fetchPage under the retry policy,
 * checks and parses it, recurses into accepted subdirectory entries, and follows the Link header
 * to the next page. Every directory level appends to one shared result vector in encounter order.
 * Entries without a string path and type, or of any other type, are skipped. A file's size and
 * content identifier are read leniently, with -1 and nullopt for absent or unusable values.
 */
#include "Sonaric/Hub/Repository/HFTreeLister.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Networking/URLSession.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace sonaric::HFTreeLister {

namespace {

const AppLogger& listerLogger() {
    static const AppLogger logger("HFTreeLister");
    return logger;
}

// The published size: an exact integer, also when written as a number with a zero fraction.
std::int64_t publishedSize(const nlohmann::json& entry) {
    auto it = entry.find("size");
    // -1 stands for a size that is absent or cannot be read as an exact int64; a negative integer
    // is passed through as it is.
    if (it == entry.end()) return -1;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // An unsigned value above INT64_MAX, such as 2^64-1, cannot be held and becomes -1.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : -1;
    }
    // Example: 4096.0 passes and returns 4096; 4096.5 fails the trunc test and NaN fails isfinite,
    // both ending at -1. A string such as "4096" matches none of the branches and also gives -1.
    if (it->is_number_float()) {
        double value = it->get<double>();
        // 2^63 is the first double past the range; anything below it with no fraction converts exactly.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0)
            return static_cast<std::int64_t>(value);
    }
    return -1;
}

std::optional<RemoteFile::ContentID> contentID(const nlohmann::json& entry) {
    if (auto lfs = entry.find("lfs"); lfs != entry.end()) {
        // A large-file entry is identified by its SHA-256 alone; the top-level git identifier then
        // names the pointer file, not the content.
        if (!lfs->is_object()) return std::nullopt;
        auto oid = lfs->find("oid");
        // A malformed lfs member yields no identifier; it does not fall back to the top-level oid.
        if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
        return RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
    }
    auto oid = entry.find("oid");
    if (oid == entry.end() || !oid->is_string()) return std::nullopt;
    return RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
}

nlohmann::json parsePage(const std::vector<std::uint8_t>& body) {
    nlohmann::json parsed =
        platform::JSON::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // Only the shape is checked: a top-level array whose every element is an object. An empty
    // array is accepted as a page with no entries.
    if (!parsed.is_array()) throw DownloadError::invalidResponse();
    for (const auto& entry : parsed)
        if (!entry.is_object()) throw DownloadError::invalidResponse();
    return parsed;
}

void listDirectory(std::string_view repo, std::string_view revision, const std::string& path, const Filter& filter,
                   const std::shared_ptr<platform::URLSession>& session, const Limits& limits, std::size_t depth,
                   std::vector<RemoteFile>& result) {
    const std::string where = path.empty() ? "repo root" : path;
    const std::string activity = path.empty() ? "listing files" : "listing files in " + path;
    // depth counts nesting below the starting path, so with the default limit of 64 the walk may
    // descend 64 levels and fails on the 65th.
    if (depth > limits.maxDirectoryDepth) {
        listerLogger().error("Listing of " + where + " goes deeper than " + std::to_string(limits.maxDirectoryDepth) +
                             " directory levels; giving up.");
        throw DownloadError::invalidResponse();
    }
    std::string subPath = "tree/" + std::string(revision);
    if (!path.empty()) subPath += "/" + path;
    std::string current = ModelRegistry::apiModels(repo, subPath);

    // visited holds the page URLs of this directory only; each recursive call keeps its own set,
    // so both the repeat check and the page limit apply per directory.
    std::unordered_set<std::string> visited;
    for (;;) {
        if (!visited.insert(current).second) {
            // A cursor that comes round again would list the same entries forever; what was gathered
            // is incomplete, so the listing fails instead of passing for the whole directory.
            listerLogger().warning("Pagination cursor for " + where + " repeats " + current + "; stopping after " +
                                   std::to_string(visited.size()) + " page(s).");
            throw DownloadError::invalidResponse();
        }
        // Checked after the insert, so size already counts the page about to be fetched: with a
        // limit of 1000, pages 1 to 1000 are fetched and the 1001st fails.
        if (visited.size() > limits.maxPagesPerDirectory) {
            listerLogger().error("Listing of " + where + " has more than " +
                                 std::to_string(limits.maxPagesPerDirectory) + " pages; giving up.");
            throw DownloadError::invalidResponse();
        }

        // A busy hub answers a page the way it answers a file: the page is asked for again under the
        // same policy, and a rate limit that outlasts it fails the listing with the rate-limit error.
        Page page = RetryPolicy::withRetry(activity, RetryPolicy::transferAttempts, RetryPolicy::transferBackoff,
                                           listerLogger(), [&](std::int64_t) {
                                               // 429 and 503 are turned into the rate-limit
                                               // exception so RetryPolicy sees a retryable failure;
                                               // any other status is returned for the checks below.
                                               Page fetched = fetchPage(current, session);
                                               const int status = fetched.response.statusCode;
                                               if (status == 429 || status == 503)
                                                   std::rethrow_exception(rateLimitError(fetched.response, activity));
                                               return fetched;
                                           });
        const int status = page.response.statusCode;
        // The body check runs before the status check, so whatever validateJSONBody throws takes
        // precedence over the invalidResponse for a bad status.
        validateJSONBody(page.data, path);
        // An error page is never a listing, even one that happens to be a JSON array.
        if (status < 200 || status > 299) throw DownloadError::invalidResponse();
        nlohmann::json entries = parsePage(page.data);

        for (const auto& entry : entries) {
            auto pathIt = entry.find("path");
            auto typeIt = entry.find("type");
            if (pathIt == entry.end() || !pathIt->is_string() || typeIt == entry.end() || !typeIt->is_string())
                continue;
            // Copied because it becomes the next recursion's path and is stored in RemoteFile.
            const std::string entryPath = pathIt->get<std::string>();
            const std::string& type = typeIt->get_ref<const std::string&>();
            if (type == "directory") {
                if (!filter(entryPath, true)) continue;
                // The recursion runs in place, so a directory's files land in result where its
                // entry stood, ahead of the later entries of the same page.
                listDirectory(repo, revision, entryPath, filter, session, limits, depth + 1, result);
            } else if (type == "file") {
                if (!filter(entryPath, false)) continue;
                result.push_back(RemoteFile{entryPath, publishedSize(entry), contentID(entry)});
            }
        }

        auto next = linkHeaderNextURL(page.response);
        // No next link ends this directory; a caller one level up then resumes with its following
        // entry.
        if (!next) return;
        current = *next;
    }
}

}  // namespace

std::vector<RemoteFile> listTree(std::string_view repo, std::string_view revision, std::string_view path,
                                 const Filter& filter, const std::shared_ptr<platform::URLSession>& session) {
    return listTree(repo, revision, path, filter, session, Limits{});
}

std::vector<RemoteFile> listTree(std::string_view repo, std::string_view revision, std::string_view path,
                                 const Filter& filter, const std::shared_ptr<platform::URLSession>& session,
                                 const Limits& limits) {
    std::vector<RemoteFile> result;
    // The path is copied into a string for building URLs and log lines; depth 0 is the given path,
    // not the repository root.
    listDirectory(repo, revision, std::string(path), filter, session, limits, 0, result);
    return result;
}

Page fetchPage(const std::string& url, const std::shared_ptr<platform::URLSession>& session) {
    // Checked on every page, so going offline partway through stops the walk at the next request;
    // the URL path names the refused request in the error.
    ModelHub::checkOnline("listTree", platform::urlPath(url));
    auto [data, response] = session->data(hubRequest(url));
    return Page{std::move(data), std::move(response)};
}

}  // namespace sonaric::HFTreeLister
