#pragma once
// Where the framework fetches model files from: the hub base URL, repository overrides and revision
// overrides, and the builders of every hub URL.
//
// The three settings are process-wide. A host sets them at start-up; every read takes the current
// values under a lock, so settings may also change while downloads run (a reader sees either the
// old or the new value, never a torn one). The base URL falls back to the environment variables
// "REGISTRY_URL" and "MODEL_REGISTRY_URL", read at every call.
//
// URLs are returned as text, after the URL parser accepted them (platform::isURLReference). Nothing
// is percent-encoded; a text the parser refuses throws ModelRegistry::Error.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ModelRegistry {
public:
    using Overrides = std::unordered_map<std::string, std::string>;

    // Printed as a value, it reads as its description: it is its own string conversion.
    class Error : public ErrorEnumeration<Error> {
    public:
        enum class Case { invalidURL };

        // The assembled text that the URL parser rejected.
        static Error invalidURL(std::string text);

        Case errorCase() const noexcept { return case_; }
        const std::string& text() const noexcept { return text_; }

        // What equality compares besides the case.
        std::tuple<const std::string&> payload() const noexcept { return {text_}; }

    private:
        Error(Case errorCase, std::string text);
        Case case_;
        std::string text_;
    };

    // The public model hub: its secure address, host alone, no trailing "/".
    static constexpr std::string_view publicHubBaseURL = "https://huggingface.co";

    ModelRegistry() = delete;

    // The effective base URL: the assigned one if any was ever assigned, else the value of
    // "REGISTRY_URL" if present (even when empty), else that of "MODEL_REGISTRY_URL" if present,
    // else `publicHubBaseURL`. Nothing is trimmed: a trailing "/" gives "//" in every URL.
    static std::string baseURL();
    static std::string effectiveBaseURL() { return baseURL(); }
    // The effective base URL as a message names the hub it asked: the address as given, and, where
    // it ends in "/", what that does to every path asked of it; an empty one is said to be empty.
    static std::string describedBaseURL();
    // Stores the override; from then on it wins over the environment.
    static void setBaseURL(std::string url);
    // Forgets the assigned base URL, so that the environment decides again.
    static void resetBaseURL();
    // Reads the effective value, lets `change` edit it and stores the result as the override. The
    // lock is not held while `change` runs; of two concurrent modifications the later store wins.
    static void modifyBaseURL(const std::function<void(std::string&)>& change);

    // Repository identifier (or identifier prefix) to replacement identifier.
    static Overrides repoOverrides();
    static void setRepoOverrides(Overrides overrides);
    static void modifyRepoOverrides(const std::function<void(Overrides&)>& change);

    // Repository identifier (or identifier prefix) to revision.
    static Overrides revisionOverrides();
    static void setRevisionOverrides(Overrides overrides);
    static void modifyRevisionOverrides(const std::function<void(Overrides&)>& change);

    // The identifier with the repository overrides applied. The longest matching key wins; a key
    // matches the identifier itself or any identifier that continues it with "/". On a prefix match
    // the rest of the identifier is kept ("Org/a" -> "Mirror/b" turns "Org/a/sub" into "Mirror/b/sub").
    static std::string resolveRepoID(std::string_view repoID);
    // The revision override of the longest matching key (same matching), else `defaultRevision`.
    // Keys are matched against the identifier as given, before any repository override.
    static std::string resolveRevision(std::string_view repoID, std::string_view defaultRevision);

    // base + "/" + resolveRepoID(repo) + "/resolve/" + revision + "/" + path. No revision override is
    // applied: pass resolveRevision(...) to get one.
    static std::string resolveModel(std::string_view repo, std::string_view path, std::string_view revision);
    // base + "/api/models/" + resolveRepoID(repo) + "/" + subPath.
    static std::string apiModels(std::string_view repo, std::string_view subPath);
    // base + "/api/datasets/" + dataset + "/" + subPath (no repository override).
    static std::string apiDatasets(std::string_view dataset, std::string_view subPath);
    // base + "/datasets/" + dataset + "/resolve/" + revision + "/" + path (no repository override).
    static std::string resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision);
    // base + "/datasets/" + dataset + "/resolve/" + revision, as text: not parsed, never throws.
    static std::string resolveDatasetBase(std::string_view dataset, std::string_view revision);
};

}  // namespace sonaric
