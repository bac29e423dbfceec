// The transcription job in process, on models installed by the service's own download from a local
// hub: short clips padded, longer recordings through the disk-backed road, speakers from the
// offline diarizer, the recogniser's loads, and every failure leaving no job directory behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "HalvaneSpeech/AudioIntake.hpp"
#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/TranscriptionJob.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/TestMain/ProgramFolders.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;

TEST(ShortClipPadding, PadsToOneSecondOrByAThirdOfASecond) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{0, 16000},     {8000, 16000},  {11200, 16000},
                                                                 {11201, 16001}, {14400, 19200}, {15999, 20799}};
    for (const auto& [in, out] : cases) {
        auto padded = padShortClip(std::vector<float>(in, 0.5f));
        EXPECT_EQ(padded.size(), out) << in;
        EXPECT_TRUE(std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(in), padded.end(),
                                [](float v) { return v == 0.0f; }));
    }
}

TEST(WordTimingsFromAResult, TokensThenTrimmedTextThenNothing) {
    sonaric::ASRResult spaced;
    spaced.text = "  hello world \n";
    const auto whole = wordTimings(spaced, 2.5);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].word, "hello world");
    EXPECT_EQ(whole[0].startTime, 0.0);
    EXPECT_EQ(whole[0].endTime, 2.5);

    sonaric::ASRResult blank;
    blank.text = " \t\n";
    blank.tokenTimings = std::vector<sonaric::TokenTiming>{};
    EXPECT_TRUE(wordTimings(blank, 2.5).empty());

    sonaric::ASRResult tokens;
    tokens.text = "ignored";
    sonaric::TokenTiming he, llo;
    he.token = "\u2581he";
    he.startTime = 0.5;
    he.endTime = 0.6;
    llo.token = "llo";
    llo.startTime = 0.6;
    llo.endTime = 0.8;
    tokens.tokenTimings = std::vector<sonaric::TokenTiming>{he, llo};
    const auto words = wordTimings(tokens, 2.5);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, "hello");
}

class TranscriptionJob : public testing::SharedInstallationTest {
protected:
    fs::path recording(const std::string& name, const std::vector<float>& samples) {
        const auto path = scratch / name;
        sonaric::testing::writeWav(path, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        return path;
    }

    nlohmann::json transcribe(const fs::path& file, bool diarize, const fs::path& modelsDirectory = models()) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        try {
            auto json = transcriptionJob(fd, diarize, *model, modelsDirectory);
            ::close(fd);
            return nlohmann::json::parse(json);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }

    // The segments are in time order, within the recording, and carry speakers only when asked.
    static void expectWellFormed(const nlohmann::json& segments, double duration, bool speakers) {
        ASSERT_TRUE(segments.is_array());
        double previous = 0;
        for (const auto& segment : segments) {
            // A word whose midpoint falls between two turns has no speaker even when speakers are asked for.
            if (speakers)
                EXPECT_TRUE(segment.size() == 3u || segment.size() == 4u) << segment.dump();
            else
                EXPECT_EQ(segment.size(), 3u) << segment.dump();
            EXPECT_FALSE(segment["text"].get<std::string>().empty());
            const double start = segment["start"], end = segment["end"];
            EXPECT_GE(start, previous);
            EXPECT_LE(start, end);
            EXPECT_LE(end, duration);
            previous = start;
        }
    }

    // The job folders in this program's own temporary folder: none of another program's, which its
    // jobs make and sweep in the temporary folder it was started with.
    static std::size_t jobDirectories() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(platform::Directories::temporaryDirectory()))
            if (entry.path().filename().string().starts_with(JobDirectory::transcriptionPrefix)) ++count;
        return count;
    }

    sonaric::testing::TemporaryDirectory scratch;
};

TEST_F(TranscriptionJob, ARecordingOfNoFramesIsAnEmptyTranscriptWithoutModels) {
    const auto file = recording("empty.wav", {});
    EXPECT_EQ(transcribe(file, true, scratch.path() / "nothing-installed"), nlohmann::json::array());
    EXPECT_EQ(loads, 0);
}

TEST_F(TranscriptionJob, ShortAndLongRecordingsGiveOrderedSegmentsWithoutSpeakers) {
    const auto clip = recording("clip.wav", sonaric::testing::sines(14400, 16000, {400.0}, 0.3f));
    const auto shortJson = transcribe(clip, false);
    EXPECT_FALSE(shortJson.empty());
    expectWellFormed(shortJson, 0.9, false);

    // Several minutes of alternating tone and quiet, through the disk-backed road.
    std::vector<tinydiarizer::Turn> turns;
    for (double t = 1; t + 2 < 180; t += 4) turns.push_back({0, t, t + 2});
    const auto longJson = transcribe(recording("long.wav", tinydiarizer::recording(turns, 180)), false);
    EXPECT_GT(longJson.size(), 10u);
    expectWellFormed(longJson, 180, false);
    EXPECT_GT(longJson.back()["end"].get<double>(), 170.0);
    EXPECT_EQ(loads, 2) << "no lease: the recogniser is loaded for each job and dropped after it";
    EXPECT_EQ(model->resource, nullptr);
}

TEST_F(TranscriptionJob, SpeakersComeFromTheDiarizerOnATwoSpeakerRecording) {
    model->warm(platform::UUID());
    const auto file = recording("two.wav", tinydiarizer::recording(tinydiarizer::twoSpeakerTurns(), 24));
    const auto json = transcribe(file, true);
    expectWellFormed(json, 24, true);
    std::set<std::string> speakers;
    std::vector<std::pair<double, std::string>> labelled;
    for (const auto& segment : json)
        if (segment.contains("speaker")) {
            speakers.insert(segment["speaker"].get<std::string>());
            labelled.emplace_back(segment["start"].get<double>(), segment["speaker"].get<std::string>());
        }
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    EXPECT_GE(labelled.size() * 2, json.size()) << "most words lie inside a turn";
    // The first and the last turn are the same speaker, the middle one (8.5 to 15.5 s) the other.
    ASSERT_FALSE(labelled.empty());
    EXPECT_EQ(labelled.front().second, labelled.back().second);
    for (const auto& [start, speaker] : labelled) {
        if (start > 9 && start < 15) {
            EXPECT_NE(speaker, labelled.front().second) << start;
        }
    }

    transcribe(file, false);
    EXPECT_EQ(loads, 1) << "a held lease keeps the recogniser between jobs";
    EXPECT_NE(model->resource, nullptr);
}

TEST_F(TranscriptionJob, WordsOnAudioTheDiarizerFindsSilentHaveNoSpeaker) {
    // An 800 Hz tone is neither test speaker: the recogniser makes words of it, the diarizer finds no
    // speech at all. The transcript is the one without speakers.
    std::vector<float> tone(3 * 16000, 0.0f);
    const auto burst = sonaric::testing::sines(16000, 16000, {800.0}, 0.3f);
    std::copy(burst.begin(), burst.end(), tone.begin() + 8000);
    const auto file = recording("unknown-voice.wav", tone);
    const auto plain = transcribe(file, false);
    ASSERT_FALSE(plain.empty()) << "the recogniser finds words";
    EXPECT_EQ(transcribe(file, true), plain) << "every segment without a speaker";

    // Any other failure of the diarizer still fails the job: here its parameters hold no psi.
    const auto damaged = scratch.path() / "Models";
    fs::copy(models(), damaged, fs::copy_options::recursive);
    std::ofstream(diarizerFolder(damaged) / std::string(sonaric::ModelNames::OfflineDiarizer::pldaParameters))
        << "{}";
    EXPECT_THROW(transcribe(file, true, damaged), sonaric::OfflineDiarizationError);
}

// A diarizer that loads but fails while it runs fails the job: only "no speech at all" stands for a
// recording without speakers. Here the segmentation model loads and warms up, then answers each
// window with a rank-4 output, which the diarizer refuses as processingFailed.
TEST_F(TranscriptionJob, ADiarizerThatFailsWhileItRunsFailsTheJob) {
    const auto file = recording("two.wav", tinydiarizer::recording(tinydiarizer::twoSpeakerTurns(), 24));
    const auto broken = scratch.path() / "Models";
    fs::copy(models(), broken, fs::copy_options::recursive);
    const auto segmentation = diarizerFolder(broken) / "Segmentation.mlmodelc";
    fs::remove_all(segmentation);
    {
        coreml::BundleWriter writer;
        auto& f = writer.function();
        auto audio = f.input("audio", coreml::mil::DataType::fp32, {-1, 1, 160000});
        f.output(f.op("reshape", {{"x", audio}, {"shape", coreml::BundleWriter::int32s({-1, 1, 100, 1600})}},
                      "segments", coreml::mil::DataType::fp32, {-1, 1, 100, 1600}));
        writer.setShapeRange("audio", {{1, 32}, {1, 1}, {160000, 160000}});
        writer.writeCompiled(segmentation);
    }
    ASSERT_TRUE(installed(broken)) << "every file is there";
    EXPECT_FALSE(transcribe(file, false, broken).empty()) << "without speakers the diarizer is not asked";
    try {
        transcribe(file, true, broken);
        ADD_FAILURE() << "a transcript came back without speakers";
    } catch (const sonaric::OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), sonaric::OfflineDiarizationError::Case::processingFailed) << error.what();
    }
}

// A recording holding a NaN or an infinity fails the job (whose reply is then the transcription's one
// failure string) instead of giving words the recogniser made of it: on the padded road of short
// clips and the disk-backed road of longer recordings, wherever the sample lies, with or without
// speakers, and no job directory is left behind.
TEST_F(TranscriptionJob, NonFiniteAudioFailsTheJobOnEveryRoad) {
    const auto before = jobDirectories();
    for (const std::size_t frames : {std::size_t{14400}, std::size_t{48000}}) {
        const auto clean = sonaric::testing::sines(frames, 16000, {400.0}, 0.3f);
        for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
            SCOPED_TRACE(std::to_string(frames) + ": " + c.name);
            const auto file = recording("non-finite.wav", c.samples);
            for (const bool diarize : {false, true}) {
                try {
                    transcribe(file, diarize);
                    ADD_FAILURE() << "transcribed";
                } catch (const sonaric::ASRError& error) {
                    EXPECT_EQ(error.errorCase(), sonaric::ASRError::Case::invalidAudioData);
                    EXPECT_NE(error.message().find("non-finite sample"), std::string::npos) << error.what();
                }
            }
        }
    }
    EXPECT_EQ(jobDirectories(), before);
    EXPECT_EQ(model->resource, nullptr);
}

TEST_F(TranscriptionJob, FailuresLeaveNoJobDirectory) {
    const auto before = jobDirectories();
    const auto clip = recording("clip.wav", sonaric::testing::sines(16000, 16000, {400.0}, 0.3f));
    try {
        transcribe(clip, false, scratch.path() / "nothing-installed");
        FAIL();
    } catch (const OfflineSpeechError& error) {
        EXPECT_EQ(error.errorCase(), OfflineSpeechError::Case::unavailable);
    }
    const auto text = scratch.path() / "notes.wav";
    std::ofstream(text) << "not audio at all";
    EXPECT_ANY_THROW(transcribe(text, false));

    auto cancelled = platform::Task<nlohmann::json>::detached([&] {
        // The job starts only once it is cancelled, so that its own checks meet the cancellation.
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
        return transcribe(clip, false);
    });
    cancelled.cancel();
    EXPECT_THROW(cancelled.value(), platform::CancellationError);
    EXPECT_EQ(jobDirectories(), before);
    EXPECT_EQ(model->resource, nullptr);
}

// The speech service's tests run beside these, and their jobs make, keep and sweep folders of the
// same name in the temporary folder the programs were started with: one made there between two
// counts of this program is not counted as one of its own.
TEST_F(TranscriptionJob, AnotherProgramsJobFolderIsNotCountedAsOneOfItsOwn) {
    const auto before = jobDirectories();
    const auto others = sonaric::testing::inheritedTemporaryDirectory() /
                        (std::string(JobDirectory::transcriptionPrefix) + platform::UUID().uuidString());
    ASSERT_EQ(::mkdir(others.c_str(), S_IRWXU), 0) << others;
    // Locked as another program's live job holds its folder, so that no sweep takes it.
    const int lock = ::open(others.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
    const auto clip = recording("clip.wav", sonaric::testing::sines(16000, 16000, {400.0}, 0.3f));
    EXPECT_FALSE(transcribe(clip, false).empty());
    EXPECT_EQ(jobDirectories(), before);
    ::close(lock);
    ::rmdir(others.c_str());
}

}  // namespace
}  // namespace halvane::speech
