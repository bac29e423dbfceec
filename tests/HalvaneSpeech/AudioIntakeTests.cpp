/*
 * Tests the intake of a client's recording. It covers copyClientAudio copying from a client's
 * descriptor into a new private file, its refusal of unsuitable sources and of sources changed
 * during the copy, and its stop on cancellation. It also covers JobDirectory folders under TMPDIR
 * and the sweep that removes abandoned ones, audioDuration's bounds on format and length, and the
 * sentence failureCause logs for each refusal. Each test works in its own folder named from the
 * process id and the test name, made in SetUp and removed in TearDown. The sweep tests use a
 * forked child that holds a flock on a folder to stand for another process's live job.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "HalvaneSpeech/AudioIntake.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it when the scope ends; a negative value from a failed open is
// skipped, so a test can wrap the result of open before asserting on it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class AudioIntake : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests apart;
        // remove_all first clears what a crashed earlier run may have left.
        root_ = fs::path(::testing::TempDir()) / ("intake-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes a file of `bytes` bytes where byte i is (i * 31 + 7) mod 256, e.g. 7, 38, 69, so the
    // content is not constant and a copy that skips or shifts bytes no longer compares equal.
    fs::path file(const std::string& name, std::size_t bytes) {
        const auto path = root_ / name;
        std::vector<std::uint8_t> content(bytes);
        for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
        sonaric::testing::writeFile(path, content);
        return path;
    }

    // Runs a copy that must fail and returns its error case; a copy that succeeds is recorded as a
    // test failure and reported as failed, so the caller's own expectation still gets a value to
    // compare.
    OfflineSpeechError::Case copyFailure(int fd, const fs::path& destination) {
        try {
            copyClientAudio(fd, destination);
        } catch (const OfflineSpeechError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "the copy succeeded";
        return OfflineSpeechError::Case::failed;
    }

    fs::path root_;
};

TEST_F(AudioIntake, CopiesByteForByteWithoutMovingTheClientsOffset) {
    // 196,625 bytes is not a multiple of 65536, so the copy must also carry a final partial
    // stretch.
    const auto source = file("source.wav", 3 * 65536 + 17);
    Fd fd(::open(source.c_str(), O_RDONLY));
    // The offset is moved to 5 before the copy and checked afterwards: the copy must not move the
    // offset the descriptor shares with the client.
    ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
    const auto copy = root_ / "audio.caf";
    copyClientAudio(fd.get(), copy);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 5);
    EXPECT_EQ(sonaric::testing::readFile(copy), sonaric::testing::readFile(source));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    // Only the owner may read and write the copy.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The copy made above now exists at `copy`, so a second copy there must fail rather than
    // overwrite it.
    EXPECT_EQ(copyFailure(fd.get(), copy), OfflineSpeechError::Case::failed) << "the destination must be new";
    // The link points at a path that does not exist; a copy that followed it would create
    // `elsewhere`.
    fs::create_symlink(root_ / "elsewhere", root_ / "link.caf");
    EXPECT_EQ(copyFailure(fd.get(), root_ / "link.caf"), OfflineSpeechError::Case::failed);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << "a symbolic link is never followed";
}

TEST_F(AudioIntake, RefusesSourcesThatAreNotReadOnlyRegularFilesOfBoundedSize) {
    const auto regular = file("regular.wav", 100);
    const auto empty = file("empty.wav", 0);
    const auto huge = root_ / "huge.wav";
    {
        Fd sparse(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
        // ftruncate makes the file one byte over maximumBytes without writing any data.
        ASSERT_EQ(::ftruncate(sparse.get(), IntakeLimits::maximumBytes + 1), 0);
    }
    // The FIFO is opened below with O_NONBLOCK so that open does not wait for a writer.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        fs::path path;
        int flags;
    };
    // Every case opens successfully and must be refused as invalidAudio before any destination is
    // created.
    const Case cases[] = {
        {"directory", root_, O_RDONLY | O_DIRECTORY},
        {"FIFO", root_ / "fifo", O_RDONLY | O_NONBLOCK},
        {"read-write handle", regular, O_RDWR},
        {"write-only handle", regular, O_WRONLY},
        {"empty file", empty, O_RDONLY},
        {"512 MiB + 1", huge, O_RDONLY},
    };
    int n = 0;
    for (const auto& c : cases) {
        Fd fd(::open(c.path.c_str(), c.flags));
        ASSERT_GE(fd.get(), 0) << c.name;
        const auto destination = root_ / ("copy-" + std::to_string(n++));
        EXPECT_EQ(copyFailure(fd.get(), destination), OfflineSpeechError::Case::invalidAudio) << c.name;
        EXPECT_FALSE(fs::exists(destination)) << c.name << ": nothing is created for a refused source";
    }
    // -1 is not a descriptor at all.
    EXPECT_EQ(copyFailure(-1, root_ / "copy-bad"), OfflineSpeechError::Case::invalidAudio);
    // The read-write and write-only cases must not have written into the client's file.
    EXPECT_EQ(sonaric::testing::readFile(regular).size(), 100u) << "the client's file is never written";
}

TEST_F(AudioIntake, RefusesASourceChangedDuringTheCopy) {
    struct Change {
        const char* name;
        void (*apply)(const fs::path&);
    };
    // Each change is applied by the progress callback once 65536 bytes have been copied: the file
    // grows, only its timestamps change, or it shrinks.
    const Change changes[] = {
        {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1); }},
        {"touched",
         [](const fs::path& p) {
             // Sets access and modification times to 1 s and 1.5 s after the epoch, so the size
             // stays the same and only the times differ.
             const struct timeval times[2] = {{1, 0}, {1, 500000}};
             ::utimes(p.c_str(), times);
         }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 65536); }},
    };
    int n = 0;
    for (const auto& change : changes) {
        const auto source = file(std::string("changing-") + change.name, 4 * 65536);
        Fd fd(::open(source.c_str(), O_RDONLY));
        bool changed = false;
        try {
            // This overload takes a callback with the byte count copied so far; the test uses it
            // to change the source in the middle of the copy.
            detail::copyClientAudio(fd.get(), root_ / ("copy-" + std::to_string(n++)), [&](std::int64_t copied) {
                if (copied == 65536) {
                    change.apply(source);
                    changed = true;
                }
            });
            ADD_FAILURE() << change.name << ": the copy succeeded";
        } catch (const OfflineSpeechError& error) {
            EXPECT_EQ(error.errorCase(), OfflineSpeechError::Case::invalidAudio) << change.name;
        }
        // The callback must have run, so the refusal came from the change and not from an earlier
        // check.
        EXPECT_TRUE(changed) << change.name;
    }
}

// The task spins until it is cancelled, then copies; the copy must notice the cancellation and
// throw CancellationError, which job.value() passes on.
TEST_F(AudioIntake, ACancelledJobStopsCopying) {
    const auto source = file("source.wav", 4 * 65536);
    Fd fd(::open(source.c_str(), O_RDONLY));
    auto job = platform::Task<>::detached([&] {
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        copyClientAudio(fd.get(), root_ / "audio.caf");
    });
    job.cancel();
    EXPECT_THROW(job.value(), platform::CancellationError);
}

TEST_F(AudioIntake, JobDirectoriesArePrivateAndVanishWithTheJob) {
    // The program's own temporary folder comes back after the test: later tests count what is in it.
    ScopedEnvironment temporary("TMPDIR", root_.string());
    fs::path made;
    {
        // The directory is made under TMPDIR with the transcription prefix and owner-only
        // permissions; its destructor removes it along with the copy written into it.
        JobDirectory directory(JobDirectory::transcriptionPrefix);
        made = directory.path();
        EXPECT_EQ(made.parent_path(), root_);
        EXPECT_EQ(made.filename().string().rfind("Speech-", 0), 0u);
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        sonaric::testing::writeFile(directory.audioCopy(), {1, 2, 3});
    }
    EXPECT_FALSE(fs::exists(made));
}

// Another process holding the lock on `folder` (as another service's live job does) until the
// object goes. The child makes only system calls: it is forked from a process with threads.
class LockingProcess {
public:
    // The child opens the folder and takes an exclusive flock, reports '1' or '0' through `ready`,
    // then blocks reading `release` until the parent closes its end; it then exits and its lock
    // goes with it. The constructor waits for that answer, so locked() is settled on return. If
    // either pipe fails, pid_ stays -1 and locked() is false.
    explicit LockingProcess(const fs::path& folder) {
        const char* path = folder.c_str();
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = testsupport::startProcess([&] {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path, O_RDONLY | O_DIRECTORY);
            const char answer = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            char c;
            // Retries a read interrupted by a signal; the read returns 0 once the parent closes
            // release_.
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        });
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = '0';
        // If the child dies before writing, the read sees end of file and `answer` stays '0'.
        while (::read(ready[0], &answer, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        locked_ = pid_ > 0 && answer == '1';
    }
    // Closing release_ ends the child's wait, and waitpid reaps it, so once this object is gone
    // the folder's lock is gone too.
    ~LockingProcess() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class JobFolderSweep : public AudioIntake {
protected:
    // A folder as a job leaves it when its process is killed: "<prefix><UUID>", 0700, with the copy.
    fs::path jobFolder(std::string_view prefix, bool withCopy = true) {
        const auto path = root_ / (std::string(prefix) + platform::UUID().uuidString());
        fs::create_directory(path);
        // replace sets exactly 0700, whatever the umask left on the new folder.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        if (withCopy) sonaric::testing::writeFile(path / "audio.caf", {1, 2, 3});
        return path;
    }
};

TEST_F(JobFolderSweep, AJobRemovesAbandonedFoldersAndKeepsLiveOnes) {
    ScopedEnvironment temporary("TMPDIR", root_.string());
    const auto abandonedTranscription = jobFolder(JobDirectory::transcriptionPrefix);
    const auto abandonedDictation = jobFolder(JobDirectory::dictationPrefix, false);
    const auto heldElsewhere = jobFolder(JobDirectory::transcriptionPrefix);
    auto holder = std::make_unique<LockingProcess>(heldElsewhere);
    ASSERT_TRUE(holder->locked());
    auto live = std::make_unique<JobDirectory>(JobDirectory::dictationPrefix);
    sonaric::testing::writeFile(live->audioCopy(), {4, 5, 6});
    {
        // Making a job directory sweeps first: the abandoned folders of both prefixes go, whether
        // or not they hold a copy, while a folder locked by another process and this process's own
        // live job stay.
        JobDirectory next(JobDirectory::transcriptionPrefix);
        EXPECT_FALSE(fs::exists(abandonedTranscription));
        EXPECT_FALSE(fs::exists(abandonedDictation));
        EXPECT_TRUE(fs::exists(heldElsewhere / "audio.caf")) << "another process's live job";
        EXPECT_TRUE(fs::exists(live->audioCopy())) << "a live job of this process";
        EXPECT_TRUE(fs::is_directory(next.path()));
    }
    // Its process ends (as one killed would): the folder is abandoned now.
    holder.reset();
    // The folder's lock ended with its holder, so an explicit sweep now removes it.
    sweepAbandonedJobDirectories();
    EXPECT_FALSE(fs::exists(heldElsewhere));
    EXPECT_TRUE(fs::exists(live->audioCopy()));
    live.reset();
    // next and live removed their own folders when destroyed, so nothing is left.
    EXPECT_TRUE(fs::is_empty(root_));
}

// Each folder here lacks one trait of a job folder: the prefix with the identifier exactly as
// uuidString gives it, mode 0700, nothing but audio.caf inside, a real directory, or ownership by
// the sweeping user. The sweep must keep every one.
TEST_F(JobFolderSweep, OnlyWhatAJobMakesIsSwept) {
    ScopedEnvironment temporary("TMPDIR", root_.string());
    const std::string identifier = platform::UUID().uuidString();
    std::string lowerCase = identifier;
    for (auto& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Kept {
        std::string what;
        fs::path path;
    };
    std::vector<Kept> kept;
    auto folder = [&](const std::string& what, const std::string& name) {
        const auto path = root_ / name;
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        sonaric::testing::writeFile(path / "audio.caf", {1});
        kept.push_back({what, path});
        return path;
    };
    folder("a lower-case identifier", "Speech-" + lowerCase);
    folder("no identifier", "Speech-backup");
    folder("another prefix", "Recording-" + identifier);
    // folder() sets 0700 first; this then widens it to 0755.
    fs::permissions(folder("mode 0755", "Speech-" + platform::UUID().uuidString()),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    sonaric::testing::writeFile(
        folder("something besides the copy", "LiveSpeech-" + platform::UUID().uuidString()) / "notes.txt", {2});
    const auto target = folder("the folder a link points to", "elsewhere");
    const auto link = root_ / ("Speech-" + platform::UUID().uuidString());
    // A link named like a job folder and pointing at a real folder: neither the link nor, through
    // it, the target's copy may be removed.
    fs::create_directory_symlink(target, link);
    kept.push_back({"a link named as a job folder", link});
    const auto file = root_ / ("LiveSpeech-" + platform::UUID().uuidString());
    sonaric::testing::writeFile(file, {3});
    kept.push_back({"a file named as a job folder", file});
    if (::geteuid() == 0) {
        // Only root can make a folder of another user; the sweep runs as its own user everywhere.
        const auto foreign = folder("another user's folder", "Speech-" + platform::UUID().uuidString());
        // Hands the folder to user and group 65534, so it is not owned by the sweeping root.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    sweepAbandonedJobDirectories();
    for (const auto& [what, path] : kept) {
        // symlink_status checks the link itself rather than its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << what;
        if (fs::is_directory(fs::symlink_status(path))) {
            EXPECT_TRUE(fs::exists(path / "audio.caf")) << what;
        }
    }
    EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "audio.caf"));
}

// A sweep of another service may meet a folder in the moment after it is made and before its lock
// is taken. That folder goes; the job makes another and keeps it.
TEST_F(JobFolderSweep, AFolderSweptBeforeItsLockIsTakenIsReplaced) {
    ScopedEnvironment temporary("TMPDIR", root_.string());
    std::vector<fs::path> made;
    // The callback receives each folder as it is made, before its lock is taken. The first call
    // sweeps, which removes that folder, so the constructor must notice and make a second one; the
    // second call does not sweep.
    JobDirectory directory(JobDirectory::transcriptionPrefix, [&](const fs::path& path) {
        made.push_back(path);
        if (made.size() == 1) sweepAbandonedJobDirectories();
    });
    ASSERT_EQ(made.size(), 2u);
    EXPECT_FALSE(fs::exists(made[0])) << "swept before its lock";
    EXPECT_EQ(directory.path(), made[1]);
    // A second sweep now finds the folder locked and leaves it.
    sweepAbandonedJobDirectories();
    ASSERT_TRUE(fs::is_directory(directory.path())) << "locked: kept";
    sonaric::testing::writeFile(directory.audioCopy(), {1, 2, 3});
    EXPECT_TRUE(fs::exists(directory.audioCopy()));
}

// A WAV header promising `frames` frames of 16-bit audio, its data left sparse.
fs::path sparseWav(const fs::path& path, std::uint32_t rate, std::uint32_t channels, std::uint64_t frames) {
    // Builds a 16-bit WAV header from a one-frame recording, then patches in the RIFF size at
    // offset 4 (36 + data bytes) and the data size at offset 40. The file is then extended to the
    // full size without writing samples. Example: 8000 Hz mono for 115,200,000 frames gives
    // 230,400,000 data bytes, which fits in 32 bits.
    auto bytes = sonaric::testing::wavBytes(std::vector<float>(channels, 0.0f), channels, rate,
                                            sonaric::testing::WavSampleType::int16);
    // Keeps only the 44-byte header and drops the one frame of samples.
    bytes.resize(44);
    const std::uint64_t dataBytes = frames * channels * 2;
    sonaric::testing::putLE32(bytes, 4, static_cast<std::uint32_t>(36 + dataBytes));
    sonaric::testing::putLE32(bytes, 40, static_cast<std::uint32_t>(dataBytes));
    sonaric::testing::writeFile(path, bytes);
    fs::resize_file(path, 44 + dataBytes);
    return path;
}

TEST_F(AudioIntake, DurationAcceptsOnlyFormatsWithinTheBounds) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        std::optional<OfflineSpeechError::Case> failure;
    };
    const Case cases[] = {
        {8000, 1, std::nullopt},
        {192000, 8, std::nullopt},
        {7999, 1, OfflineSpeechError::Case::invalidAudio},
        {192001, 1, OfflineSpeechError::Case::invalidAudio},
        {16000, 9, OfflineSpeechError::Case::invalidAudio},
    };
    for (const auto& c : cases) {
        const auto path = root_ / ("f-" + std::to_string(c.rate) + "-" + std::to_string(c.channels) + ".wav");
        // rate / 10 frames per channel is 0.1 s, e.g. 800 frames at 8000 Hz. Rates 8000 to 192000
        // and 1 to 8 channels are accepted at both ends, and one step past either bound is
        // refused.
        sonaric::testing::writeWav(path, std::vector<float>(c.rate / 10 * c.channels, 0.1f), c.channels, c.rate,
                                   sonaric::testing::WavSampleType::int16);
        if (!c.failure) {
            EXPECT_DOUBLE_EQ(audioDuration(path), 0.1) << c.rate << " Hz, " << c.channels << " channels";
            continue;
        }
        try {
            audioDuration(path);
            ADD_FAILURE() << c.rate << " Hz, " << c.channels << " channels accepted";
        } catch (const OfflineSpeechError& error) {
            EXPECT_EQ(error.errorCase(), *c.failure) << c.rate << " Hz, " << c.channels << " channels";
        }
    }
    // Any exception passes here, since random bytes carry no format at all.
    EXPECT_ANY_THROW(audioDuration(file("noise.bin", 1000))) << "not audio at all";
    const auto silent = root_ / "silent.wav";
    sonaric::testing::writeWav(silent, {}, 1, 16000, sonaric::testing::WavSampleType::int16);
    // A recording with no frames lasts 0 s and is not an error.
    EXPECT_EQ(audioDuration(silent), 0.0);
}

TEST_F(AudioIntake, DurationAllowsFourHoursAndNoMore) {
    // 14400 s at 8000 Hz is exactly the limit; one frame more, 14400.000125 s, must fail as limit
    // rather than invalidAudio.
    EXPECT_EQ(audioDuration(sparseWav(root_ / "four-hours.wav", 8000, 1, 14400ull * 8000)), 14400.0);
    try {
        audioDuration(sparseWav(root_ / "longer.wav", 8000, 1, 14400ull * 8000 + 1));
        ADD_FAILURE() << "more than four hours accepted";
    } catch (const OfflineSpeechError& error) {
        EXPECT_EQ(error.errorCase(), OfflineSpeechError::Case::limit);
    }
}

// The log of a refused recording says which rule it broke, with its values: a recording over a limit
// (the 4 hours, the 512 MiB) is logged as over that limit, not as audio that is merely invalid.
TEST_F(AudioIntake, TheLogSaysWhichRuleARefusedRecordingBroke) {
    const auto empty = file("empty.wav", 0);
    const auto huge = root_ / "huge.wav";
    {
        Fd sparse(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(sparse.get(), IntakeLimits::maximumBytes + 1), 0);
    }
    const auto slow = root_ / "slow.wav";
    // 799 frames at 7999 Hz: only audioDuration reads the rate, while copyClientAudio only sees a
    // small regular file.
    sonaric::testing::writeWav(slow, std::vector<float>(799, 0.1f), 1, 7999, sonaric::testing::WavSampleType::int16);
    const auto longer = sparseWav(root_ / "longer.wav", 8000, 1, 14400ull * 8000 + 1);
    // Returns a fresh closure that opens `source` with `flags` and copies it, so each case runs
    // its own open.
    auto copying = [this](const fs::path& source, int flags) {
        return [this, source, flags] {
            Fd fd(::open(source.c_str(), flags));
            copyClientAudio(fd.get(), root_ / "copy");
        };
    };
    struct Case {
        std::function<void()> refused;
        std::string logged;
    };
    // The slow file opened read-write stands for the access-mode rule. 536870913 is maximumBytes +
    // 1 from the sparse file above.
    const Case cases[] = {
        {copying(root_, O_RDONLY | O_DIRECTORY), "the client's file is not a regular file"},
        {copying(slow, O_RDWR), "the client's file is not open for reading only"},
        {copying(empty, O_RDONLY), "the client's file is empty"},
        {copying(huge, O_RDONLY),
         "the client's file holds 536870913 bytes, over the limit of 536870912 bytes (512 MiB)"},
        {[&] { audioDuration(slow); },
         "the recording's format is outside the bounds of 8000 to 192000 Hz and 1 to 8 channels: 7999.0 Hz, "
         "channels 1, frames 799"},
        {[&] { audioDuration(longer); }, "the recording lasts 14400.000125 s, over the limit of 14400 s (4 hours)"},
    };
    for (const auto& c : cases) {
        try {
            c.refused();
            ADD_FAILURE() << "accepted: " << c.logged;
        } catch (const OfflineSpeechError&) {
            // failureCause turns the exception being handled into the sentence the log would show.
            EXPECT_EQ(failureCause(std::current_exception()), c.logged);
        }
    }
}

}  // namespace
}  // namespace halvane::speech
