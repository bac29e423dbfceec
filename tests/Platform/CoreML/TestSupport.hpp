#pragma once
// Shared helpers of the CoreML tests: temporary directories, bundles from program text, error checks.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace coreml::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ =
            fs::temp_directory_path() / ("coreml-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes `text` as the program of a compiled bundle and loads it.
inline std::shared_ptr<MLModel> loadProgram(const TempDir& dir, const std::string& text,
                                            const MLModelConfiguration& configuration = {},
                                            const std::string& name = "Model") {
    BundleWriter writer;
    writer.setProgramText(text);
    const auto path = dir / (name + ".mlmodelc");
    writer.writeCompiled(path);
    return MLModel::load(path, configuration);
}

// Runs `f` and returns the model error it throws (failing the test when it throws none or another kind).
inline platform::PlatformError expectModelError(const std::function<void()>& f) {
    try {
        f();
    } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.domain(), MLModelErrorDomain);
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return platform::PlatformError("none", -1, e.what());
    }
    ADD_FAILURE() << "no error was thrown";
    return platform::PlatformError("none", -1, "no error");
}

inline std::shared_ptr<MLDictionaryFeatureProvider> predict(
    const MLModel& model, const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs,
    const MLPredictionOptions& options = {}) {
    return model.prediction(MLDictionaryFeatureProvider(inputs), options);
}

}  // namespace coreml::test
