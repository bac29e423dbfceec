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
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(Directories, RefusesUnusableHome) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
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
