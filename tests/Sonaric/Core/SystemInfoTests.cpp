/*
 * Checks the host description and the process memory queries. A fixed Host value checks the exact
 * summary line and its chip fallbacks, and the running machine is checked for agreement between
 * currentHost and summary. Temporary files feed readSystemValue and cpuinfo text feeds
 * cpuModelName. Further tests check that get_current_task_port returns the pid and is exported
 * under its plain C name. The last test checks that logOnce writes one host line even when first
 * called from several tasks at once.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Core/TaskPort.hpp"

namespace SystemInfo = sonaric::SystemInfo;

namespace {

// Every field here is distinct: 16ull << 30 bytes is 16 GiB, printed as mem=16 GB, and 6 of 10
// processors print as cores=6/10.
SystemInfo::Host sampleHost() {
    SystemInfo::Host host;
    host.operatingSystem = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64";
    host.architecture = "x86_64";
    host.cpuBrand = "AMD EPYC 7B13";
    host.machineModel = "Standard PC (Q35 + ICH9, 2009)";
    host.activeProcessors = 6;
    host.totalProcessors = 10;
    host.physicalMemory = 16ull << 30;
    return host;
}

// Writes the given bytes to a file in the temp folder and deletes the file when the object is
// destroyed. The pid and a per-process counter keep file names apart across processes and across
// files in one process.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& bytes) {
        path_ = std::filesystem::temp_directory_path() /
                ("sonaric-sysvalue-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before path() is read.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Shared by every instance; each constructor takes the next value, so two files made by one
    // process never get the same name.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

}  // namespace

TEST(SystemInfo, LineFormat) {
    EXPECT_EQ(SystemInfo::summary(sampleHost()),
              "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13, "
              "cores=6/10, mem=16 GB, rosetta=false");
}

// Removing cpuBrand makes the machine model appear as the chip; removing that too gives the fixed
// word UnknownChip.
TEST(SystemInfo, ChipFallsBackToTheMachineModelThenUnknownChip) {
    auto host = sampleHost();
    host.cpuBrand.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=Standard PC (Q35 + ICH9, 2009), cores="), std::string::npos);
    host.machineModel.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=UnknownChip, cores="), std::string::npos);
}

// Only relations are checked here, since the real values depend on the machine running the test.
TEST(SystemInfo, TheRealHostLine) {
    const std::string line = SystemInfo::summary();
    EXPECT_TRUE(line.ends_with(", rosetta=false")) << line;
    const auto host = SystemInfo::currentHost();
    EXPECT_FALSE(host.operatingSystem.empty());
    EXPECT_GE(host.totalProcessors, 1);
    EXPECT_GE(host.activeProcessors, 1);
    EXPECT_LE(host.activeProcessors, host.totalProcessors);
    EXPECT_GT(host.physicalMemory, 0u);
    EXPECT_NE(line.find(", arch=" + host.architecture + ", chip="), std::string::npos);
    EXPECT_NE(line.find(", cores=" + std::to_string(host.activeProcessors) + "/" +
                        std::to_string(host.totalProcessors) + ", mem="),
              std::string::npos);
#if defined(__x86_64__)
    // On x86_64 the host must count as an Intel Mac. On aarch64 the architecture is reported as
    // "arm64" and the host counts as Apple Silicon.
    EXPECT_EQ(host.architecture, "x86_64");
    EXPECT_TRUE(SystemInfo::isIntelMac);
    EXPECT_FALSE(SystemInfo::isAppleSilicon);
#elif defined(__aarch64__)
    EXPECT_EQ(host.architecture, "arm64");
    EXPECT_TRUE(SystemInfo::isAppleSilicon);
    EXPECT_FALSE(SystemInfo::isIntelMac);
#endif
}

TEST(SystemInfo, SystemValuesAreTextUpToTheFirstNul) {
    // The value is the text before the first NUL, with a trailing newline dropped. An empty file,
    // a leading NUL or a missing path give no value.
    EXPECT_EQ(SystemInfo::readSystemValue(TemporaryFile("Raspberry Pi 4 Model B Rev 1.4").path()),
              "Raspberry Pi 4 Model B Rev 1.4");
    // The explicit length 10 makes the embedded NUL and the junk after it reach the file.
    EXPECT_EQ(SystemInfo::readSystemValue(TemporaryFile(std::string("Board\0junk", 10)).path()), "Board");
    EXPECT_EQ(SystemInfo::readSystemValue(TemporaryFile("KVM\n").path()), "KVM");
    // A lone 0xE9 byte is not valid UTF-8, so it becomes the replacement character U+FFFD.
    EXPECT_EQ(SystemInfo::readSystemValue(TemporaryFile("Caf\xe9 box").path()), "Caf\uFFFD box");
    EXPECT_FALSE(SystemInfo::readSystemValue(TemporaryFile("").path()));
    EXPECT_FALSE(SystemInfo::readSystemValue(TemporaryFile(std::string("\0model", 6)).path()));
    EXPECT_FALSE(SystemInfo::readSystemValue("/nonexistent/sonaric/value"));
}

TEST(SystemInfo, CpuModelNameFromCpuinfo) {
    // Only the first "model name" line counts; the second processor's "other" is ignored.
    EXPECT_EQ(SystemInfo::cpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
                                       "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
                                       "processor\t: 1\nmodel name\t: other\n"),
              "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
    // An Arm kernel without a "model name" line: nothing, so the machine model is used.
    EXPECT_FALSE(SystemInfo::cpuModelName("processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n"));
    // A model name made only of spaces counts as no name.
    EXPECT_FALSE(SystemInfo::cpuModelName("model name\t:   \n"));
}

TEST(SystemInfo, MemoryOfThisProcess) {
    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(peak.has_value());
    EXPECT_GT(*current, 0u);
    // The resident size is expected to be a whole number of KiB.
    EXPECT_EQ(*current % 1024, 0u);
    // Touching 64 MB raises the peak to at least that much above nothing.
    std::vector<char> block(64 << 20, 1);
    const auto after = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, static_cast<std::uint64_t>(64) << 20);
    EXPECT_GE(*after, *peak);
    // The block is read after the peak is measured, so it is still alive at that point.
    EXPECT_EQ(block[block.size() / 2], 1);
}

TEST(SystemInfo, TaskPortIsThisProcessAndExportedUnmangled) {
    // The task port is expected to be the process id as an unsigned 32-bit value.
    EXPECT_EQ(get_current_task_port(), static_cast<uint32_t>(::getpid()));
    // The plain name is what a foreign caller finds in the framework library.
    void* library = ::dlopen(SONARIC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    // A lookup by the unmangled name succeeds only if the function has C linkage.
    void* symbol = ::dlsym(library, "get_current_task_port");
    ASSERT_NE(symbol, nullptr);
    // Calling through the symbol found in the library must give the same pid as the direct call.
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(symbol)(), static_cast<uint32_t>(::getpid()));
    ::dlclose(library);
}

// Eight tasks race to make the first logOnce call, alternating between two loggers, and one more
// call follows on this thread; the capture must still hold exactly one info-level host line.
TEST(SystemInfo, ConcurrentFirstCallsLogOneHostLine) {
    platform::logging::CaptureSink sink;
    const sonaric::AppLogger first("HubA");
    const sonaric::AppLogger second("HubB");
    std::vector<platform::Task<>> loads;
    for (int i = 0; i < 8; ++i) loads.emplace_back([&, i] { SystemInfo::logOnce(i % 2 ? first : second); });
    // value() waits for each task, so every call has finished before the records are read.
    for (auto& load : loads) load.value();
    SystemInfo::logOnce(first);
    EXPECT_TRUE(sonaric::SystemInfoReporter::shared().didLog());
    std::vector<platform::logging::LogRecord> hostLines;
    for (const auto& record : sink.records())
        if (record.message.starts_with("Host environment: ")) hostLines.push_back(record);
    ASSERT_EQ(hostLines.size(), 1u);
    EXPECT_EQ(hostLines[0].type, platform::logging::LogType::info);
    EXPECT_EQ(hostLines[0].message, "Host environment: " + SystemInfo::summary());
}
