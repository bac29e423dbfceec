/*
 * Tests how Directories derives per-user and temporary folders from HOME, XDG_DATA_HOME,
 * XDG_CACHE_HOME and TMPDIR. Every test sets or clears those variables through ScopedEnv, which
 * puts the previous value back when its scope ends, so each test and loop iteration sees only the
 * environment it builds. The expectations rely on each lookup reading the environment at the time
 * of the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/PlatformError.hpp"

using namespace platform;

namespace {
// Sets (or clears) an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv, since the pointer getenv returns may not
    // survive a later change to the variable.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the object; every caller here
    // passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(Directories, RefusesUnusableHome) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    // Unset, empty, relative, "/" and "//" HOME values must all be refused. With XDG_DATA_HOME
    // cleared, the application-support lookup has nothing else to use, so it throws too.
    for (std::optional<std::string> home :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home"),
          std::optional<std::string>("/"), std::optional<std::string>("//")}) {
        ScopedEnv env("HOME", home);
        EXPECT_THROW(Directories::homeDirectory(), PlatformError) << home.value_or("<unset>");
        EXPECT_THROW(Directories::applicationSupportDirectory(), PlatformError) << home.value_or("<unset>");
    }
}

TEST(Directories, ApplicationSupportFollowsXdgOnlyWhenAbsolute) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(Directories::applicationSupportDirectory(), "/home/tester/.local/share");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/here");
        EXPECT_EQ(Directories::applicationSupportDirectory(), "/data/here");
    }
    {
        // A relative XDG value is ignored, not resolved against the working directory.
        ScopedEnv xdg("XDG_DATA_HOME", "relative");
        EXPECT_EQ(Directories::applicationSupportDirectory(), "/home/tester/.local/share");
    }
}

TEST(Directories, TemporaryDirectory) {
    {
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(Directories::temporaryDirectory(), "/tmp");
    }
    ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(Directories::temporaryDirectory(), "/var/tmp/x");
}

// Each per-user folder follows its XDG variable when that is an absolute path (the base-directory
// rules ignore an empty or relative value) and falls back to its place under the home folder, which
// must then be usable.
TEST(Directories, UserFoldersFollowTheirXdgVariablesWithTheStandardFallbacks) {
    struct Folder {
        const char* variable;
        std::filesystem::path (*lookup)();
        const char* fallback;
    };
    const Folder folders[] = {
        {"XDG_DATA_HOME", &Directories::applicationSupportDirectory, ".local/share"},
        {"XDG_CACHE_HOME", &Directories::cachesDirectory, ".cache"},
    };
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> xdg;
        std::optional<std::string> expected;  // nullopt: the home-directory error
    };
    // "/var//xdg/./" comes back as "/var/xdg/", so results are lexically normalised; a trailing
    // slash on HOME is not doubled; HOME "/" is refused only when the fallback is needed, since an
    // absolute XDG value alone succeeds.
    const Case cases[] = {
        {"/home/tester", std::nullopt, "/home/tester/FALLBACK"},
        {"/home/tester", "", "/home/tester/FALLBACK"},
        {"/home/tester", "relative/folder", "/home/tester/FALLBACK"},
        {"/home/tester", "./here", "/home/tester/FALLBACK"},
        {"/home/tester", "/var/xdg", "/var/xdg"},
        {"/home/tester", "/var//xdg/./", "/var/xdg/"},
        {"/home/tester/", std::nullopt, "/home/tester/FALLBACK"},
        {"/", "/var/xdg", "/var/xdg"},
        {"/", std::nullopt, std::nullopt},
        {"relative/home", std::nullopt, std::nullopt},
        {"relative/home", "relative/xdg", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& folder : folders) {
        for (const auto& c : cases) {
            // Both ScopedEnv objects end with each iteration, so no case sees the previous case's
            // variables.
            ScopedEnv home("HOME", c.home);
            ScopedEnv xdg(folder.variable, c.xdg);
            const std::string label =
                std::string(folder.variable) + "=" + c.xdg.value_or("<unset>") + " HOME=" + c.home.value_or("<unset>");
            if (!c.expected) {
                EXPECT_THROW(folder.lookup(), PlatformError) << label;
                continue;
            }
            std::string expected = *c.expected;
            // FALLBACK (8 characters) is swapped for the folder's own suffix, e.g.
            // "/home/tester/FALLBACK" becomes "/home/tester/.cache" for XDG_CACHE_HOME.
            if (const auto at = expected.find("FALLBACK"); at != std::string::npos)
                expected.replace(at, 8, folder.fallback);
            EXPECT_EQ(folder.lookup(), std::filesystem::path(expected)) << label;
        }
    }
}
