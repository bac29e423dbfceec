#pragma once
// Audio files for tests, made on the spot: a private directory, WAV files in the sample types the
// tests need (including deliberately broken ones), and files in other containers encoded by the
// ffmpeg program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonaric::testing {

// A fresh directory in the program's scratch folder, removed with everything in it when it goes
// (and with the scratch folder at exit when a fixture never lets it go).
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The names of the files in the directory, sorted.
    std::vector<std::string> fileNames() const;

private:
    std::filesystem::path path_;
};

enum class WavSampleType { int16, int32, float32 };

// Interleaved samples (frame after frame, channel after channel) as WAV bytes. Integer types
// scale by 32768 / 2^31 and clamp.
std::vector<std::uint8_t> wavBytes(const std::vector<float>& interleaved, std::uint32_t channels,
                                   std::uint32_t sampleRate, WavSampleType type);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, std::uint32_t channels,
              std::uint32_t sampleRate, WavSampleType type);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Little-endian patching of a header field.
void putLE32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
void putLE16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);

// Encodes interleaved float samples with the ffmpeg program: `codecArguments` go between the input
// and the output path (e.g. {"-c:a", "flac"}). Throws std::runtime_error when ffmpeg fails.
void encodeWithFFmpeg(const std::vector<float>& interleaved, std::uint32_t channels, std::uint32_t sampleRate,
                      const std::vector<std::string>& codecArguments, const std::filesystem::path& output);

// Encodes a 440 Hz tone of `seconds` at `sampleRate`, made by ffmpeg's own source (for lengths whose
// samples would be too many to hand over), with `codecArguments` as above. Throws std::runtime_error
// when ffmpeg fails.
void encodeToneWithFFmpeg(std::uint32_t sampleRate, int seconds, const std::vector<std::string>& codecArguments,
                          const std::filesystem::path& output);

// Containers whose claim of their length is rewritten in place, the audio left as it is, for a file
// that states a length it does not have. Each throws std::runtime_error where the file does not hold
// what it rewrites.
// A Matroska/WebM file as FFmpeg writes it: the segment's Duration (an 8-byte float in the segment's
// ticks, milliseconds by default).
void claimMatroskaDuration(const std::filesystem::path& path, double milliseconds);
// An Ogg file: the granule position of its last page (its CRC made anew), from which a reader takes the
// stream's length.
void claimOggLastGranule(const std::filesystem::path& path, std::int64_t granule);
// A FLAC file: the total sample count of its STREAMINFO block.
void claimFlacTotalSamples(const std::filesystem::path& path, std::uint64_t samples);

// Runs a program (looked up on PATH) with arguments, no shell; returns its exit status.
int runProgram(const std::vector<std::string>& arguments);

// Interleaved sines: channel c has frequency frequencies[c] and amplitude `amplitude`.
std::vector<float> sines(std::size_t frames, std::uint32_t sampleRate, const std::vector<double>& frequencies,
                         float amplitude = 0.5f);
// Interleaved deterministic noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t frames, std::uint32_t channels, std::uint32_t seed, float amplitude = 0.5f);

// Mono speech stand-in: (seconds, loud) pieces at 16 kHz, loud ones uniform noise in [-0.3, 0.3)
// from a linear congruential generator started at `seed`, quiet ones zeros.
std::vector<float> noiseBursts(const std::vector<std::pair<double, bool>>& pieces, std::uint32_t seed);

// Copies of a clean signal with one sample made NaN, +inf or -inf, at the first, the middle and the
// last index: nine cases, each named like "nan at last".
struct NonFiniteCase {
    std::string name;
    std::vector<float> samples;
};
std::vector<NonFiniteCase> nonFiniteCases(const std::vector<float>& clean);

}  // namespace sonaric::testing
