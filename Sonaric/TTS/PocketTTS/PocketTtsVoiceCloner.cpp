/*
 * Turns reference audio into a PocketTtsVoiceData and moves voices to and from raw files.
 * loadReferenceAudio resamples at most the first ten seconds and refuses non-finite samples.
 * encodeVoice checks the duration, runs the encoder once on a fixed 240000-sample window and
 * validates the conditioning output's shape and strides. readFrames then copies the frames that
 * cover real audio, and project optionally maps them. The cloneVoice overloads chain these steps,
 * and saveVoice and loadVoice round-trip the prompt as little-endian float32, with voiceFileFrames
 * judging each file's size.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"

namespace sonaric::PocketTtsVoiceCloner {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using pockettts_detail::failure;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// One frame of 1024 float32 values is 4096 bytes, so largestVoiceFile is 125 × 4096 + 3 = 512003.
constexpr std::int64_t frameBytes = embeddingDim * 4;
// A valid voice file holds at most 125 frames; up to three bytes past the last value are ignored.
constexpr std::int64_t largestVoiceFile = maxVoiceFrames * frameBytes + 3;

// The frame count of a voice file of `bytes` bytes, or the error the size deserves.
std::int64_t voiceFileFrames(std::int64_t bytes) {
    // The whole floats must form a positive multiple of 1024. Example: 4096 and 4099 bytes pass as
    // one frame, 4 bytes fails because 1 % 1024 ≠ 0, and 0 to 3 bytes fail the first test.
    if (bytes < 4 || (bytes / 4) % embeddingDim != 0) {
        throw failure("Invalid voice file size: " + std::to_string(bytes) + " bytes (not divisible by embedding dim " +
                      std::to_string(embeddingDim) + ")");
    }
    const std::int64_t frames = bytes / frameBytes;
    if (frames > maxVoiceFrames) {
        throw failure("Voice file too large: " + std::to_string(frames) + " frames (max " +
                      std::to_string(maxVoiceFrames) + ")");
    }
    return frames;
}

// The first `frames` frames of the encoder's [1, F, D] output, D values each. The layout was checked.
std::vector<float> readFrames(const MLMultiArray& output, std::int64_t frames, std::int64_t width,
                              std::int64_t rowStride, std::int64_t valueStride) {
    std::vector<float> values(static_cast<std::size_t>(frames * width));
    // Packed means the first frames × width elements are already in the dense f × width + j order
    // this returns, so one bulk conversion or copy is enough; otherwise each value is gathered
    // through the strides.
    const bool packed = valueStride == 1 && rowStride == width;
    const std::size_t count = values.size();
    switch (output.dataType()) {
        case MLMultiArrayDataType::Float16: {
            const auto* data = static_cast<const std::uint16_t*>(output.dataPointer());
            if (packed) {
                convertFloat16ToFloat32(data, count, values.data());
            } else {
                for (std::int64_t f = 0; f < frames; ++f)
                    for (std::int64_t j = 0; j < width; ++j)
                        values[static_cast<std::size_t>(f * width + j)] =
                            coreml::halfToFloat(data[f * rowStride + j * valueStride]);
            }
            break;
        }
        case MLMultiArrayDataType::Float32: {
            const auto* data = static_cast<const float*>(output.dataPointer());
            if (packed) {
                // memcpy needs valid pointers even for zero bytes, and an empty vector's data()
                // may be null.
                if (count > 0) std::memcpy(values.data(), data, count * sizeof(float));
            } else {
                for (std::int64_t f = 0; f < frames; ++f)
                    for (std::int64_t j = 0; j < width; ++j)
                        values[static_cast<std::size_t>(f * width + j)] = data[f * rowStride + j * valueStride];
            }
            break;
        }
        default: {
            // Other element types are converted by value, never reinterpreted as floats.
            std::vector<std::int64_t> index(output.shape().size(), 0);
            for (std::int64_t f = 0; f < frames; ++f) {
                for (std::int64_t j = 0; j < width; ++j) {
                    index[1] = f;
                    index[2] = j;
                    values[static_cast<std::size_t>(f * width + j)] = output.get(index).floatValue();
                }
            }
            break;
        }
    }
    return values;
}

// Maps each 1024-value frame into 32 latent values and back: Z = C × encoderRecoverPinv, then the
// result is Z × targetProjᵀ, where the transpose flag reads the row-major 1024 × 32 targetProj as
// 32 × 1024. Beta 0 means the zero-filled outputs are simply overwritten.
std::vector<float> project(const std::vector<float>& conditioning, std::int64_t frames,
                           const SpeakerProjection& projection) {
    const auto rows = static_cast<blasint>(frames);
    const auto dim = static_cast<blasint>(embeddingDim);
    const auto latent = static_cast<blasint>(projectionLatentDim);
    std::vector<float> z(static_cast<std::size_t>(frames * projectionLatentDim), 0.0f);
    std::vector<float> result(static_cast<std::size_t>(frames * embeddingDim), 0.0f);
    // With no frames both products are empty, so no GEMM runs.
    if (frames == 0) return result;
    // Z = C x pinv: (H x 1024) by (1024 x 32).
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, latent, dim, 1.0f, conditioning.data(), dim,
                projection.encoderRecoverPinv.data(), latent, 0.0f, z.data(), latent);
    // Result = Z x targetProjᵀ: (H x 32) by (32 x 1024).
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, dim, latent, 1.0f, z.data(), latent,
                projection.targetProj.data(), latent, 0.0f, result.data(), dim);
    return result;
}

}  // namespace

void convertFloat16ToFloat32(const std::uint16_t* source, std::size_t count, float* destination) noexcept {
    coreml::convertHalfToFloat(source, destination, count);
}

std::vector<float> loadReferenceAudio(const std::filesystem::path& audioFile) {
    // Held in an optional so a construction failure gets its own message, apart from the loading
    // failures below.
    std::optional<AudioConverter> converter;
    try {
        converter.emplace(static_cast<double>(sampleRate), false);
    } catch (...) {
        throw failure("Failed to create target audio format");
    }
    std::vector<float> samples;
    try {
        // The encoder takes the first ten seconds: the rest of a long file is never read.
        samples = converter->resampleAudioFilePrefix(audioFile, maxDurationSeconds).samples;
        // Caught just below, so an empty file is reported with the loading prefix too.
        if (samples.empty()) throw failure("Audio file contains no samples");
    } catch (...) {
        throw failure("Failed to load audio file: " + platform::localizedDescription(std::current_exception()));
    }
    // Outside the try, so a non-finite sample keeps requireFiniteSamples' own message.
    requireFiniteSamples(samples, "Reference audio", failure);
    return samples;
}

PocketTtsVoiceData encodeVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                               const std::optional<SpeakerProjection>& projection) {
    // Checked again because the span overload of cloneVoice skips loadReferenceAudio.
    requireFiniteSamples(samples, "Reference audio", failure);
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    const double duration = static_cast<double>(sampleCount) / static_cast<double>(sampleRate);
    const std::string durationText = platform::NumberText::fixed(duration, 1);
    // Example: 18000 samples are 0.75 s, shown as 0.8, and refused; long input is not refused here
    // but cut below.
    if (duration < minDurationSeconds) {
        throw failure("Audio too short for voice cloning: " + durationText + "s (minimum " +
                      platform::NumberText::fixed(minDurationSeconds, 1) + "s required)");
    }
    // At most 240000 samples (ten seconds) go in; shorter audio fills only the front of the [1, 1,
    // 240000] input.
    const std::int64_t used = std::min(sampleCount, encoderInputSamples);
    auto input =
        pockettts_detail::float32Array({1, 1, encoderInputSamples}, samples.first(static_cast<std::size_t>(used)));
    logger().info("Encoding " + std::to_string(used) + " samples (" + durationText + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));

    const auto outputs =
        encoder.prediction(coreml::MLDictionaryFeatureProvider({{"audio", coreml::MLFeatureValue(std::move(input))}}));
    const auto output = outputs->multiArray("conditioning");
    if (!output) throw failure("Failed to get conditioning output from encoder");

    // The output is untrusted: read only a [1, F, D] layout whose frames lie inside its storage.
    const auto& shape = output->shape();
    const auto& strides = output->strides();
    if (shape.size() < 3 || strides.size() < 3 || shape[0] < 1) {
        throw failure("Encoder conditioning output has shape " + output->description() + ", expected [1, F, D]");
    }
    const std::int64_t encoderFrames = shape[1];
    const std::int64_t width = shape[2];
    // Frames covering real audio, rounded up and capped at what the encoder produced. Example:
    // 36000 samples give ⌈36000 / 1920⌉ = 19; a full window gives 125, the largest voice file.
    const std::int64_t frames = std::min((used + frameSize - 1) / frameSize, encoderFrames);
    logger().info("Encoded to " + std::to_string(encoderFrames) + " frames, using " + std::to_string(frames));
    // Without a projection the width is used as the encoder gives it; only projecting requires
    // 1024.
    if (projection && width != embeddingDim) {
        throw failure("Encoder conditioning width " + std::to_string(width) +
                      " does not match the speaker projection (" + std::to_string(embeddingDim) + ")");
    }
    const std::int64_t rowStride = strides[1];
    const std::int64_t valueStride = strides[2];
    if (frames > 0 && width > 0) {
        const auto elementBytes = static_cast<std::int64_t>(coreml::elementSize(output->dataType()));
        const auto storageElements = static_cast<std::int64_t>(output->storageByteLength()) / elementBytes;
        // Element offset of the last value read. Example: 19 packed frames of 1024 end at 18 ×
        // 1024 + 1023 = 19455, which must be below the storage's element count.
        const std::int64_t lastOffset = (frames - 1) * rowStride + (width - 1) * valueStride;
        if (rowStride < 0 || valueStride < 0 || lastOffset >= storageElements) {
            throw failure("Encoder conditioning output layout " + output->description() +
                          " does not hold the frames it declares");
        }
    }
    auto conditioning = readFrames(*output, frames, width, rowStride, valueStride);
    if (projection) {
        // project's GEMMs read exactly 1024 × 32 values from each matrix, so any other size is
        // refused first.
        if (static_cast<std::int64_t>(projection->encoderRecoverPinv.size()) != projectionValues ||
            static_cast<std::int64_t>(projection->targetProj.size()) != projectionValues) {
            throw failure("Speaker projection matrices must hold " + std::to_string(projectionValues) + " values each");
        }
        conditioning = project(conditioning, frames, *projection);
    }
    // The voice's frame count is the frames kept, not the encoder's full output.
    return PocketTtsVoiceData{std::move(conditioning), frames, std::nullopt};
}

PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const auto samples = loadReferenceAudio(audioFile);
    return encodeVoice(samples, encoder, projection);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    return encodeVoice(samples, encoder, projection);
}

void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    std::string bytes;
    // Each float's bit pattern is written lowest byte first, so the file is little-endian on any
    // host; no header is written, and loadVoice recovers the frame count from the size.
    bytes.reserve(voice.audioPrompt.size() * 4);
    for (const float value : voice.audioPrompt) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFFu));
    }
    platform::FileIO::writeFile(file, bytes);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
    // Refuse an oversized file by its size before reading any of it.
    std::error_code error;
    // A size that cannot be read is not an error here; only a known size is checked early, so an
    // oversized file fails before any read.
    if (std::filesystem::is_regular_file(file, error)) {
        const auto size = std::filesystem::file_size(file, error);
        if (!error) voiceFileFrames(static_cast<std::int64_t>(size));
    }
    const std::string bytes = platform::FileIO::readRegularFile(file, static_cast<std::size_t>(largestVoiceFile));
    const auto byteCount = static_cast<std::int64_t>(bytes.size());
    // Checked again on the bytes actually read, since those are what the values come from.
    const std::int64_t frames = voiceFileFrames(byteCount);
    // byteCount / 4 drops up to three trailing bytes, leaving exactly frames × 1024 values.
    auto values = pockettts_detail::littleEndianFloats(bytes.data(), static_cast<std::size_t>(byteCount / 4));
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(byteCount / 1024) + " KB)");
    return PocketTtsVoiceData{std::move(values), frames, std::nullopt};
}

}  // namespace sonaric::PocketTtsVoiceCloner
