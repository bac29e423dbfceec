/*
 * Verifies SHA256 and SHA1 against published vectors. It then checks that every other way of
 * feeding them gives the same digest as the one-shot hash of the same bytes: update calls in
 * uneven pieces, copies taken mid-stream, and hashFile or updateWithFile reading from disk. The
 * file tests also pin down failure behaviour. A missing file gives a POSIX error, FIFOs, device
 * links and folders are refused, and a per-piece check whose exception stops reading leaves no
 * descriptor open.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

using platform::SHA1;
using platform::SHA256;

namespace {

struct Vector {
    std::string input;
    const char* sha256;
    const char* sha1;
};

// Published test vectors (FIPS 180 examples), including a message that spans two blocks.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

TEST(Digest, OneShotMatchesPublishedVectors) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(SHA256::hash(v.input).hexString(), v.sha256) << "input: " << v.input;
        EXPECT_EQ(SHA1::hash(v.input).hexString(), v.sha1) << "input: " << v.input;
    }
}

TEST(Digest, StreamingInUnevenPiecesEqualsOneShot) {
    // One million 'a', fed in pieces that never line up with the 64-byte block.
    SHA256 sha256;
    SHA1 sha1;
    std::string piece(997, 'a');
    std::size_t remaining = 1000000;
    while (remaining > 0) {
        // 997 is not a multiple of 64, so block boundaries fall inside pieces; 1,000,000 = 1003 ×
        // 997 + 9, so the loop makes 1003 full updates and ends with a 9-byte one.
        std::size_t n = std::min(remaining, piece.size());
        sha256.update(std::string_view(piece.data(), n));
        sha1.update(piece.data(), n);
        remaining -= n;
    }
    EXPECT_EQ(sha256.finalize().hexString(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha1.finalize().hexString(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, FinalizeStartsOverAndCopiesKeepTheirOwnState) {
    SHA256 hasher;
    hasher.update(std::string_view("ab"));
    // The copy is taken with "ab" buffered and must not share state with hasher, so finishing
    // hasher below still leaves the copy able to add "c" and reach the "abc" digest.
    SHA256 copy = hasher;
    hasher.update(std::string_view("c"));
    EXPECT_EQ(hasher.finalize(), SHA256::hash("abc"));
    EXPECT_EQ(hasher.finalize(), SHA256::hash(""));  // fresh after finalize
    copy.update(std::string_view("c"));
    EXPECT_EQ(copy.finalize(), SHA256::hash("abc"));
}

TEST(Digest, HashFileEqualsHashOfContentAndReportsMissingFiles) {
    // The process id keeps concurrent test processes from sharing one scratch folder.
    auto dir = std::filesystem::temp_directory_path() / ("digest-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // 3 MiB + 17 bytes is not a whole number of 64-byte blocks; the bytes follow i*31+7 truncated
    // to char (index 0 gives 7, index 1 gives 38), so bytes read twice or out of order would
    // change the digest.
    std::string content(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    {
        std::ofstream out(dir / "f.bin", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    EXPECT_EQ(SHA256::hashFile(dir / "f.bin"), SHA256::hash(content));
    EXPECT_EQ(SHA1::hashFile(dir / "f.bin"), SHA1::hash(content));
    try {
        SHA256::hashFile(dir / "missing.bin");
        FAIL() << "expected an error";
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.domain(), platform::ErrorDomain::posix);
        EXPECT_EQ(e.code(), ENOENT);
    }
    std::filesystem::remove_all(dir);
}

// Hashing gigabytes can be given up part-way: a check runs before each piece read, and what it throws
// ends the reading with the file closed.
TEST(Digest, AFileIsReadInPiecesWithACheckBeforeEach) {
    auto dir = std::filesystem::temp_directory_path() / ("digest-pieces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // One byte past 2 MiB leaves a nearly empty last piece; the check must still run exactly once
    // per piece.
    const std::string content(2 * (1 << 20) + 1, 'x');  // three pieces
    std::ofstream(dir / "f.bin", std::ios::binary) << content;
    int checks = 0;
    SHA256 hasher;
    hasher.updateWithFile(dir / "f.bin", [&] { ++checks; });
    EXPECT_EQ(hasher.finalize(), SHA256::hash(content));
    EXPECT_EQ(checks, 3);

    // Counts this process's open descriptors through /proc/self/fd; the iterator's own descriptor
    // is counted in both calls, so only the difference matters.
    const auto openFiles = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const std::size_t before = openFiles();
    checks = 0;
    SHA1 stopped;
    // The second check throws before the second piece is read, so only the first piece reaches the
    // hasher and the exception must leave updateWithFile still as std::runtime_error.
    EXPECT_THROW(stopped.updateWithFile(dir / "f.bin",
                                        [&] {
                                            if (++checks == 2) throw std::runtime_error("given up");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(openFiles(), before) << "the file is closed";
    std::filesystem::remove_all(dir);
}

// A digest streams the file, so memory stays flat for any size; what it must not do is wait on a
// FIFO or hash a device for ever. A sparse file is a regular file and is hashed as it is.
TEST(Digest, HashFileRefusesWhatIsNotARegularFileWithoutWaiting) {
    auto dir = std::filesystem::temp_directory_path() / ("digest-hostile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto kind :
         {test_support::HostileFile::fifo, test_support::HostileFile::deviceLink, test_support::HostileFile::folder}) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, dir / "weights.bin", 0);
        EXPECT_THROW(SHA256::hashFile(dir / "weights.bin"), platform::PlatformError);
        EXPECT_THROW(SHA1::hashFile(dir / "weights.bin"), platform::PlatformError);
    }
    test_support::plantHostileFile(test_support::HostileFile::oversizedSparse, dir / "weights.bin", 65535);
    EXPECT_EQ(SHA256::hashFile(dir / "weights.bin"), SHA256::hash(std::string(65536, '\0')));
    std::filesystem::remove_all(dir);
}

TEST(Digest, HexStringIsLowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Each byte becomes two lowercase digits, so 0x00, 0x0f, 0xa0 and 0xff give "00", "0f", "a0"
    // and "ff"; an empty argument gives an empty string.
    EXPECT_EQ(platform::hexString(bytes), "000fa0ff");
    EXPECT_EQ(platform::hexString({}), "");
}

}  // namespace
