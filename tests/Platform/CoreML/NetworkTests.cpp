// Whole networks against numpy references (reference/networks.json): a conformer layer with
// relative-position attention, an LSTM predictor in fp32 and fp16, a 1-D convolution stack and a
// joint network with argmax outputs. Also: one model predicting from several threads at once.

#include <thread>

#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

CORE_ML_REFERENCE_SUITE(NetworkReference, "networks.json");

TEST(Networks, ConcurrentPredictionsOnOneModelAgree) {
    const auto cases = loadReferenceCases("networks.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        if (c.name.find("conformer") == std::string::npos && c.name.find("predictor fp32") == std::string::npos)
            continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto model = loadProgram(dir, c.program);
        std::map<std::string, std::shared_ptr<MLMultiArray>> features;
        for (const auto& input : c.inputs) features[input.name] = referenceArray(input);
        constexpr int kThreads = 4, kRounds = 15;
        std::vector<std::thread> threads;
        std::vector<int> failures(kThreads, 0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    auto result = model->prediction(MLDictionaryFeatureProvider(features));
                    for (const auto& output : c.outputs) {
                        const auto values = result->multiArray(output.name)->floatValues();
                        for (std::size_t i = 0; i < values.size(); ++i)
                            if (std::fabs(values[i] - output.data[i]) > c.atol + c.rtol * std::fabs(output.data[i]))
                                ++failures[t];
                    }
                }
            });
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace coreml::test
