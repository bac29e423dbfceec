/*
 * Makes audio inputs for tests: a scratch directory that is removed on destruction, WAV bytes
 * built header field by header field, files encoded by running ffmpeg as a child process, and
 * in-place rewrites of the length that a Matroska, Ogg or FLAC file claims. Each claim function
 * reads the whole file, patches bytes found by searching for a marker, and writes the file back
 * through writeFile, which throws on failure. runProgram forks through testsupport::startProcess
 * and waits for the child. The generators return interleaved samples: per-channel sines, seeded
 * noise, and copies of a signal with one non-finite sample.
 */
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/Scratch/ScratchFolder.hpp"

namespace sonaric::testing {

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the trailing XXXXXX in the buffer it is given, so after the call the
    // pattern string itself holds the new directory's path.
    std::string pattern = (processScratchFolder() / "sonaric-audio-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The error_code overload keeps the destructor from throwing when the directory is already
    // gone or cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // directory_iterator yields entries in no set order, so the names are sorted to make
    // comparisons between runs stable.
    std::sort(names.begin(), names.end());
    return names;
}

void putLE32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    // Byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putLE16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::vector<std::uint8_t> wavBytes(const std::vector<float>& interleaved, std::uint32_t channels,
                                   std::uint32_t sampleRate, WavSampleType type) {
    // int32 and float32 both take 4 bytes a sample; only int16 takes 2.
    const std::uint32_t sampleBytes = type == WavSampleType::int16 ? 2 : 4;
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * sampleBytes);
    // The canonical 44-byte header: the RIFF chunk header, a 16-byte fmt chunk and the data chunk
    // header, followed by the samples.
    std::vector<std::uint8_t> bytes(44 + dataBytes);
    std::memcpy(bytes.data(), "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes, which is the 36 remaining header
    // bytes plus the data.
    putLE32(bytes, 4, 36 + dataBytes);
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    putLE32(bytes, 16, 16);
    // Format tag 3 is IEEE float and 1 is integer PCM, which covers both int16 and int32.
    putLE16(bytes, 20, type == WavSampleType::float32 ? 3 : 1);
    putLE16(bytes, 22, static_cast<std::uint16_t>(channels));
    putLE32(bytes, 24, sampleRate);
    // Byte rate and block align: 16000 Hz stereo int16 gives 64000 bytes a second and 4 bytes a
    // frame.
    putLE32(bytes, 28, sampleRate * channels * sampleBytes);
    putLE16(bytes, 32, static_cast<std::uint16_t>(channels * sampleBytes));
    putLE16(bytes, 34, static_cast<std::uint16_t>(sampleBytes * 8));
    std::memcpy(bytes.data() + 36, "data", 4);
    putLE32(bytes, 40, dataBytes);
    std::uint8_t* out = bytes.data() + 44;
    for (float v : interleaved) {
        if (type == WavSampleType::float32) {
            std::memcpy(out, &v, 4);
            out += 4;
        } else if (type == WavSampleType::int16) {
            // Rounds to nearest after scaling, then clamps, so 1.0 becomes 32767 instead of
            // overflowing, while -1.0 maps exactly to -32768.
            const double scaled = std::clamp(std::nearbyint(static_cast<double>(v) * 32768.0), -32768.0, 32767.0);
            const auto s = static_cast<std::int16_t>(scaled);
            std::memcpy(out, &s, 2);
            out += 2;
        } else {
            // The same scaling, rounding and clamping at 2^31 for 32-bit samples, so 1.0 becomes
            // 2147483647.
            const double scaled =
                std::clamp(std::nearbyint(static_cast<double>(v) * 2147483648.0), -2147483648.0, 2147483647.0);
            const auto s = static_cast<std::int32_t>(scaled);
            std::memcpy(out, &s, 4);
            out += 4;
        }
    }
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checked once after the write: a failed open and a failed write both leave the stream failed.
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, std::uint32_t channels,
              std::uint32_t sampleRate, WavSampleType type) {
    writeFile(path, wavBytes(interleaved, channels, sampleRate, type));
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // The stream is not checked, so a file that cannot be opened comes back as an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

void claimMatroskaDuration(const std::filesystem::path& path, double milliseconds) {
    auto bytes = readFile(path);
    // The Duration element: its ID (0x4489) and a size of 8 (0x88), then a big-endian double.
    const std::uint8_t element[] = {0x44, 0x89, 0x88};
    // Only the first match is patched; the 11-byte check makes sure the 3 marker bytes and the 8
    // value bytes all lie inside the file.
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(element), std::end(element));
    if (at == bytes.end() || bytes.end() - at < 11) throw std::runtime_error("no Duration element in " + path.string());
    // The double's IEEE bits are written most significant byte first, because Matroska stores
    // numbers big-endian.
    const auto value = std::bit_cast<std::uint64_t>(milliseconds);
    for (int i = 0; i < 8; ++i) at[3 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    writeFile(path, bytes);
}

void claimOggLastGranule(const std::filesystem::path& path, std::int64_t granule) {
    auto bytes = readFile(path);
    const std::uint8_t capture[] = {'O', 'g', 'g', 'S'};
    // find_end finds the last "OggS" capture pattern, which is taken as the start of the last
    // page; 27 bytes is the fixed page header that must follow it.
    const auto last = std::find_end(bytes.begin(), bytes.end(), std::begin(capture), std::end(capture));
    if (last == bytes.end() || bytes.end() - last < 27) throw std::runtime_error("no Ogg page in " + path.string());
    const auto page = static_cast<std::size_t>(last - bytes.begin());
    // The granule position sits at header offset 6 as 8 little-endian bytes.
    for (int i = 0; i < 8; ++i) bytes[page + 6 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(granule) >> (8 * i));
    // The page's CRC-32 (polynomial 0x04C11DB7, unreflected, no final XOR) over the page with its CRC
    // field zeroed; the last page runs to the end of the file.
    putLE32(bytes, page + 22, 0);
    std::uint32_t crc = 0;
    // The CRC starts at 0 and shifts each byte in from the top, running one byte at a time to the
    // end of the file.
    for (std::size_t i = page; i < bytes.size(); ++i) {
        crc ^= static_cast<std::uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    // The finished CRC goes back into the zeroed field, also little-endian.
    putLE32(bytes, page + 22, crc);
    writeFile(path, bytes);
}

void claimFlacTotalSamples(const std::filesystem::path& path, std::uint64_t samples) {
    auto bytes = readFile(path);
    // Requires the "fLaC" marker and a first metadata block of type 0 (STREAMINFO) in byte 4's low
    // 7 bits, whose high bit is the last-block flag; 26 bytes are needed to reach byte 25.
    if (bytes.size() < 26 || std::memcmp(bytes.data(), "fLaC", 4) != 0 || (bytes[4] & 0x7F) != 0)
        throw std::runtime_error("no STREAMINFO block first in " + path.string());
    // 36 bits, from the low half of byte 21 on.
    bytes[21] = static_cast<std::uint8_t>((bytes[21] & 0xF0) | (samples >> 32 & 0x0F));
    // Bytes 22 to 25 take the low 32 bits big-endian: 0x100000002 puts 1 in byte 21's low nibble
    // and 00 00 00 02 after it, and byte 21's high nibble, part of the field before, is kept.
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<std::uint8_t>(samples >> (24 - 8 * i));
    writeFile(path, bytes);
}

int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // argv is built before the fork, so the child only has to call execvp.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH; if it fails the child ends with 127, which this function returns like
    // any other exit status.
    const pid_t pid = testsupport::startProcess([&] { ::execvp(argv[0], argv.data()); });
    if (pid < 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error is reported as -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void encodeWithFFmpeg(const std::vector<float>& interleaved, std::uint32_t channels, std::uint32_t sampleRate,
                      const std::vector<std::string>& codecArguments, const std::filesystem::path& output) {
    // The samples pass through a raw file beside the output; it is removed before the status is
    // checked, so it goes even when ffmpeg fails.
    const std::filesystem::path raw = output.string() + ".input.f32";
    {
        std::ofstream stream(raw, std::ios::binary);
        stream.write(reinterpret_cast<const char*>(interleaved.data()),
                     static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    }
    // A raw f32le input has no header, so ffmpeg is told the rate and channel count; the floats
    // are written in the host's byte order.
    std::vector<std::string> arguments = {"ffmpeg",       "-nostdin",
                                          "-hide_banner", "-loglevel",
                                          "error",        "-y",
                                          "-f",           "f32le",
                                          "-ar",          std::to_string(sampleRate),
                                          "-ac",          std::to_string(channels),
                                          "-i",           raw.string()};
    arguments.insert(arguments.end(), codecArguments.begin(), codecArguments.end());
    arguments.push_back(output.string());
    const int status = runProgram(arguments);
    std::filesystem::remove(raw);
    if (status != 0) throw std::runtime_error("ffmpeg could not encode " + output.string());
}

void encodeToneWithFFmpeg(std::uint32_t sampleRate, int seconds, const std::vector<std::string>& codecArguments,
                          const std::filesystem::path& output) {
    // ffmpeg's lavfi sine source makes the tone itself, so no sample data is handed over.
    std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "sine=f=440:r=" + std::to_string(sampleRate) + ":d=" + std::to_string(seconds)};
    arguments.insert(arguments.end(), codecArguments.begin(), codecArguments.end());
    arguments.push_back(output.string());
    if (runProgram(arguments) != 0) throw std::runtime_error("ffmpeg could not encode " + output.string());
}

std::vector<float> sines(std::size_t frames, std::uint32_t sampleRate, const std::vector<double>& frequencies,
                         float amplitude) {
    // The channel count is the number of frequencies; an empty list gives an empty result.
    const std::size_t channels = frequencies.size();
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            samples[i * channels + c] =
                amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequencies[c] * static_cast<double>(i) /
                                                        static_cast<double>(sampleRate)));
    return samples;
}

std::vector<float> noise(std::size_t frames, std::uint32_t channels, std::uint32_t seed, float amplitude) {
    // A given seed gives the same samples each run with one standard library; the distribution's
    // algorithm may differ between libraries.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
    std::vector<float> samples(frames * channels);
    for (auto& s : samples) s = distribution(generator);
    return samples;
}

std::vector<float> noiseBursts(const std::vector<std::pair<double, bool>>& pieces, std::uint32_t seed) {
    std::vector<float> audio;
    for (const auto& [seconds, loud] : pieces) {
        // The count is truncated: 0.25 s gives 4000 samples.
        const auto count = static_cast<std::size_t>(seconds * 16000.0);
        for (std::size_t i = 0; i < count; ++i) {
            // An LCG modulo 2^32 through unsigned wrap-around; its top 24 bits over 2^24 give [0,
            // 1), which maps to [-0.3, 0.3). It advances during quiet pieces too, so a loud
            // piece's samples depend on everything before it.
            seed = seed * 1664525u + 1013904223u;
            audio.push_back(loud ? (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f : 0.0f);
        }
    }
    return audio;
}

std::vector<NonFiniteCase> nonFiniteCases(const std::vector<float>& clean) {
    // An empty signal would make the "last" index wrap around.
    if (clean.empty()) throw std::invalid_argument("nonFiniteCases needs at least one sample");
    const std::pair<const char*, float> values[] = {{"nan", std::numeric_limits<float>::quiet_NaN()},
                                                    {"+inf", std::numeric_limits<float>::infinity()},
                                                    {"-inf", -std::numeric_limits<float>::infinity()}};
    // With one sample all three places are index 0; with two, "middle" and "last" are both index
    // 1.
    const std::pair<const char*, std::size_t> places[] = {
        {"first", 0}, {"middle", clean.size() / 2}, {"last", clean.size() - 1}};
    std::vector<NonFiniteCase> cases;
    for (const auto& [valueName, value] : values) {
        for (const auto& [placeName, index] : places) {
            NonFiniteCase c{std::string(valueName) + " at " + placeName, clean};
            c.samples[index] = value;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

}  // namespace sonaric::testing
