/*
 * Tests AppLogger's levels, its process-wide configuration and the line it mirrors to standard
 * error. Each record goes to the platform log, observed through a CaptureSink. When mirroring is
 * on and the level is warning or worse, the record is also written to standard error, which the
 * tests capture by pointing descriptor 2 at a temporary file. The minimum level, the mirroring
 * switch and the default subsystem are shared statics. The fixture therefore resets the first two
 * around every test, and the subsystem test puts its change back itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "Sonaric/Core/AppLogger.hpp"

using sonaric::AppLogger;
using Level = AppLogger::Level;
using platform::logging::CaptureSink;
using platform::logging::LogType;

namespace {

// Runs `body` with standard error redirected to a temporary file and returns what was written.
std::string captureStandardError(const std::function<void()>& body) {
    // Flushes first so output already buffered by stdio does not land in the captured file.
    std::fflush(stderr);
    std::string path = (std::filesystem::temp_directory_path() / "sonaric-stderr-XXXXXX").string();
    // mkstemp rewrites the XXXXXX in place with a unique name and opens the file; path.data() is
    // writable since C++17.
    int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    // Keeps a duplicate of the real standard error so it can be put back after body.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    body();
    // Flushes again before restoring; otherwise text from body could still sit in stdio's buffer
    // and later reach the real stream.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // fd shares its offset with the redirected descriptor, which now sits past the written text,
    // so reading has to start over from the beginning.
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(path.c_str());
    return text;
}

class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::setMinimumLevel(Level::debug);
        AppLogger::setMirrorsToConsole(true);
    }
    // Restores the same defaults, so a test that changes the shared configuration does not leak it
    // into the next.
    void TearDown() override { SetUp(); }
};

// True when `text` is "[HH:mm:ss.SSS]" followed by `rest`.
bool isTimedLine(const std::string& text, const std::string& rest) {
    // '[HH:mm:ss.SSS]' is 14 characters: brackets at 0 and 13, separators at 3, 6 and 9, and
    // digits everywhere else.
    if (text.size() != 14 + rest.size() || text[0] != '[' || text[13] != ']') return false;
    for (int i : {1, 2, 4, 5, 7, 8, 10, 11, 12})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return text[3] == ':' && text[6] == ':' && text[9] == '.' && text.compare(14, std::string::npos, rest) == 0;
}

}  // namespace

TEST_F(AppLoggerTest, DefaultsRecordEverythingAndMirrorWarningsAndWorse) {
    // The fixture's settings equal the defaults named in the test.
    EXPECT_EQ(AppLogger::configuration(), (AppLogger::Configuration{Level::debug, true}));
    CaptureSink sink;
    AppLogger logger("ITN");
    const std::string err = captureStandardError([&] {
        logger.debug("d");
        logger.notice("n");
        logger.warning("careful");
    });
    // Three calls give three records, while only the warning appears on standard error; debug and
    // notice are recorded but not mirrored.
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, LogType::debug);
    // notice maps to the platform's default type and warning to its error type.
    EXPECT_EQ(records[1].type, LogType::defaultType);
    EXPECT_EQ(records[2].type, LogType::error);
    EXPECT_EQ(records[2].category, "ITN");
    EXPECT_EQ(records[2].message, "careful");
    EXPECT_TRUE(isTimedLine(err, " [WARN] [Sonaric.ITN] careful\n")) << err;
}

TEST_F(AppLoggerTest, LevelNamesAndTypes) {
    struct Case {
        Level level;
        const char* name;
        LogType type;
        bool mirrored;
    };
    // Warning and worse are mirrored; debug, info and notice only reach the log.
    const Case cases[] = {
        {Level::debug, "DEBUG", LogType::debug, false},         {Level::info, "INFO", LogType::info, false},
        {Level::notice, "NOTICE", LogType::defaultType, false}, {Level::warning, "WARN", LogType::error, true},
        {Level::error, "ERROR", LogType::error, true},          {Level::fault, "FAULT", LogType::fault, true},
    };
    AppLogger logger("Cat");
    for (const auto& c : cases) {
        EXPECT_EQ(sonaric::levelName(c.level), c.name);
        EXPECT_EQ(sonaric::logType(c.level), c.type);
        // A fresh sink per level, so its single record is the one just made.
        CaptureSink sink;
        const std::string err = captureStandardError([&] { logger.log(c.level, "m"); });
        EXPECT_EQ(sink.records().size(), 1u);
        EXPECT_EQ(!err.empty(), c.mirrored) << c.name;
        if (c.mirrored) {
            EXPECT_NE(err.find(std::string("[") + c.name + "]"), std::string::npos);
        }
    }
}

TEST_F(AppLoggerTest, MinimumLevelSilencesLowerLevelsEverywhere) {
    // Raising the minimum drops the warning from both the log and the mirror, not from the mirror
    // alone.
    AppLogger::setMinimumLevel(Level::error);
    CaptureSink sink;
    AppLogger logger("Hub");
    const std::string err = captureStandardError([&] {
        logger.warning("dropped");
        logger.error("kept");
        logger.fault("also kept");
    });
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "kept");
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EXPECT_NE(err.find("] [ERROR] [Sonaric.Hub] kept\n"), std::string::npos);
    EXPECT_NE(err.find("] [FAULT] [Sonaric.Hub] also kept\n"), std::string::npos);
}

TEST_F(AppLoggerTest, MirroringOffWritesNothingToStandardError) {
    AppLogger::setMirrorsToConsole(false);
    CaptureSink sink;
    AppLogger logger("X");
    const std::string err = captureStandardError([&] {
        // Raw values 0 to 5 cover every level. All six reach the log, since the fixture left the
        // minimum at debug, and none is mirrored.
        for (int raw = 0; raw <= 5; ++raw) logger.log(*sonaric::appLoggerLevelFromRawValue(raw), "m");
    });
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(sink.records().size(), 6u);
}

TEST_F(AppLoggerTest, LineIsExactBytesWithOwnSubsystemAndMultibyteText) {
    // The two-argument form takes its own subsystem instead of the default.
    AppLogger logger("com.sonaric.tts", "Kokoro");
    EXPECT_EQ(logger.subsystem(), "com.sonaric.tts");
    // The message's own trailing newline is kept and the mirror adds another, so the line ends in
    // two.
    const std::string err = captureStandardError([&] { logger.error("caf\u00e9 \u2014 done\n"); });
    // The line's time is the only variable part; the rest is byte for byte.
    EXPECT_TRUE(isTimedLine(err, " [ERROR] [Sonaric.Kokoro] caf\u00e9 \u2014 done\n\n")) << err;
    // mirrorLine takes the time as text, so its exact bytes can be checked without a clock.
    EXPECT_EQ(sonaric::mirrorLine("01:02:03.004", Level::warning, "ITN", "msg"),
              "[01:02:03.004] [WARN] [Sonaric.ITN] msg\n");
}

TEST(AppLoggerLevel, RawValues) {
    // Raw values 0 to 5 round-trip through the level; 6 and -1 yield none.
    for (std::int64_t raw = 0; raw <= 5; ++raw) {
        auto level = sonaric::appLoggerLevelFromRawValue(raw);
        ASSERT_TRUE(level.has_value());
        EXPECT_EQ(sonaric::rawValue(*level), raw);
    }
    EXPECT_FALSE(sonaric::appLoggerLevelFromRawValue(6).has_value());
    EXPECT_FALSE(sonaric::appLoggerLevelFromRawValue(-1).has_value());
    // Levels are ordered from debug up to fault.
    EXPECT_TRUE(Level::debug < Level::fault);
}

TEST(AppLoggerSubsystem, DefaultAppliesToLoggersMadeAfterAChange) {
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.kestrow");
    // A logger keeps the subsystem it was made with, so changing the default afterwards affects
    // only later loggers.
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.other");
    AppLogger after("B");
    // Puts the original default back so other tests see it.
    AppLogger::setDefaultSubsystem("com.kestrow");
    EXPECT_EQ(before.subsystem(), "com.kestrow");
    EXPECT_EQ(after.subsystem(), "com.other");
}
