/*
 * A gtest fixture base that writes small pack bundles once per process into a temporary staging
 * directory, then builds fake hub repositories and on-disk caches from those files. SetUpTestSuite
 * runs the base setup first and stages only while staging() is still empty, so every later suite
 * in the same program reuses the same files. repository() and cachePack() both copy out of
 * staging(), so they depend on SetUpTestSuite having run. requestPaths() and requested() read the
 * requests the fake hub has recorded so far in the current test.
 */
#pragma once
// A fake hub serving a generated "Kestrow/pocket-tts-coreml" repository: tiny real bundles for every
// placement of the english pack (written once per test program), its constants and voice, decoys the
// pack download must leave out, and the shared Mimi encoder with its reprojection matrix at the root.
// Caches are built on disk from the same bundles.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsTinyPack.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace sonaric::pockettts_testing {

namespace fs = std::filesystem;

class PocketTtsHubTest : public ttshub::TtsHubTest {
protected:
    // Repository ID given to every fakehub::HubRepository built by repository().
    static constexpr const char* repoID = "Kestrow/pocket-tts-coreml";

    static void SetUpTestSuite() {
        TtsHubTest::SetUpTestSuite();
        // staging() is a function-local static that lives for the whole process, so a non-empty
        // path means another suite already staged everything and the writes below are skipped.
        if (!staging().empty()) return;
        // The process ID in the directory name stops two test programs running at once from
        // writing into, or deleting, each other's staging.
        staging() = fs::temp_directory_path() / ("pockettts-hub-staging-" + std::to_string(::getpid()));
        // Clears any leftover directory of the same name before fresh bundles are written into it.
        fs::remove_all(staging());
        const auto b = staging() / "bundles";
        fs::create_directories(b);
        tinypack::writeCondPrefill(b / "cond_prefill.mlmodelc");
        tinypack::writeFlowLMStep(b / "flowlm_step.mlmodelc", 100.0);
        // Both step bundles get the same writer and the same argument, so the two names hold
        // identical contents.
        tinypack::writeFlowLMStep(b / "flowlm_stepv2.mlmodelc", 100.0);
        tinypack::writeFlowDecoder(b / "flow_decoder_fused.mlmodelc");
        tinypack::writeMimiDecoder(b / "mimi_decoder.mlmodelc");
        tinypack::writeTrivialBundle(b / "cond_prefill_ane.mlmodelc");
        tinypack::writeTrivialBundle(b / "flowlm_step_ane.mlmodelc");
        tinypack::writePocketState(b / "pocket_state.mlmodelc");
        tinypack::writeMimiEncoder(b / "mimi_encoderv2.mlmodelc");
        tinypack::writeMimiEncoder(b / "mimi_encoderv3.mlmodelc");
        // constants_bin is staged beside "bundles", not inside it, so bundle() never resolves to
        // it; repository() and cachePack() copy it by its own path.
        tinypack::writeConstants(staging() / "constants_bin");
        // Registered only on the first staging, so the directory is removed once, at normal
        // program exit.
        std::atexit([] { fs::remove_all(staging()); });
    }

    // Returns a reference to a function-local static, so the assignment in SetUpTestSuite persists
    // and is shared by every fixture derived from this one.
    static fs::path& staging() {
        static fs::path path;
        return path;
    }
    static fs::path bundle(const std::string& name) { return staging() / "bundles" / name; }

    // The eight bundles copied into each language pack; the Mimi encoder bundles are not listed
    // because repository() places the encoder at the root instead.
    static const std::vector<std::string>& packBundles() {
        static const std::vector<std::string> names = {"cond_prefill.mlmodelc",    "flowlm_step.mlmodelc",
                                                       "flowlm_stepv2.mlmodelc",   "flow_decoder_fused.mlmodelc",
                                                       "mimi_decoder.mlmodelc",    "cond_prefill_ane.mlmodelc",
                                                       "flowlm_step_ane.mlmodelc", "pocket_state.mlmodelc"};
        return names;
    }

    // The repository with a full pack for each given language, decoys included.
    static fakehub::HubRepository repository(
        const std::vector<PocketTtsLanguage>& languages = {PocketTtsLanguage::english}, bool withPocketState = true) {
        fakehub::HubRepository repo(repoID);
        for (const auto language : languages) {
            // Each language gets its own subdirectory, so several packs can share one repository
            // without clashing.
            const std::string pack = repoSubdirectory(language);
            for (const auto& name : packBundles()) {
                // With withPocketState false, the pack is served without pocket_state.mlmodelc.
                if (name == "pocket_state.mlmodelc" && !withPocketState) continue;
                repo.addTree(pack + "/" + name, bundle(name));
            }
            repo.addTree(pack + "/constants_bin", staging() / "constants_bin");
            // Decoy contents are short placeholders; only their paths matter.
            repo.addFile(pack + "/constants/junk.bin", "junk");
            repo.addFile(pack + "/verify.wav", "RIFF");
            repo.addFile(pack + "/.DS_Store", "x");
            repo.addFile(pack + "/extra.mlpackage/Manifest.json", "{}");
        }
        // Added outside the language loop, so a single root encoder and matrix serve every pack in
        // the repository.
        repo.addTree("mimi_encoderv2.mlmodelc", bundle("mimi_encoderv2.mlmodelc"));
        // The matrix is 32768 float zeros produced by floatBytes.
        repo.addFile("encoder_recover_pinv.bin", tinypack::floatBytes(32768, 0.0f));
        return repo;
    }

    // base() sits under the per-test directory from TtsHubTest; repoRoot and languageRoot add the
    // same pack subdirectory that repository() uses.
    fs::path base() const { return directory / "base"; }
    fs::path repoRoot() const { return base() / "Models" / "pocket-tts"; }
    fs::path languageRoot(PocketTtsLanguage language) const { return repoRoot() / repoSubdirectory(language); }

    // A cached pack on disk: the named bundles (copies of the staged ones) and constants_bin.
    void cachePack(PocketTtsLanguage language, const std::vector<std::string>& bundles,
                   bool bosBeforeVoice = true) const {
        const auto root = languageRoot(language);
        fs::create_directories(root);
        // Recursive copies give each test its own files, which it can change without touching the
        // staged originals.
        for (const auto& name : bundles) fs::copy(bundle(name), root / name, fs::copy_options::recursive);
        fs::copy(staging() / "constants_bin", root / "constants_bin", fs::copy_options::recursive);
        // Deletes the constant from this cached copy only, giving a cache that lacks
        // bos_before_voice.bin.
        if (!bosBeforeVoice) fs::remove(root / "constants_bin" / "bos_before_voice.bin");
    }

    std::vector<std::string> requestPaths() const {
        std::vector<std::string> result;
        // Paths come back in the order the fake hub recorded the requests.
        for (const auto& r : hub->requests()) result.push_back(r.path);
        return result;
    }
    // A substring match: any requested path that contains part counts, so a bare file name is
    // enough.
    bool requested(const std::string& part) const {
        for (const auto& path : requestPaths())
            if (path.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace sonaric::pockettts_testing
