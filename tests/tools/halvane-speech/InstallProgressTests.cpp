// The install command's progress bar as a unit: fed the values the service sends, in the order it
// sends them, it never draws less than it has drawn and names the phase of each value.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HalvaneSpeech/ModelDownload.hpp"
#include "tools/halvane-speech/InstallProgress.hpp"

namespace halvane::tools {
namespace {

using Phase = InstallPhase;

struct Step {
    double sent;
    double drawn;
    Phase phase;
};

// What the service sends for an install from scratch: the framework's reports for each model it
// opens (the download's 0 to 0.5 once per repository, then 0.5 + 0.5 i / n for each of n models,
// then 1), on the service's scale.
std::vector<Step> serviceInstallSequence() {
    const auto r = [](double f) { return speech::recognizerDownloadProgress(f); };
    const auto d = [](double f) { return speech::diarizerDownloadProgress(f); };
    const double top = r(1.0);  // 0.85, the recogniser's end
    std::vector<Step> steps = {
        // Recogniser: its files arrive with the first bundle, which is then opened.
        {r(0.0), 0.0, Phase::downloading}, {r(0.2), r(0.2), Phase::downloading}, {r(0.4), r(0.4), Phase::downloading},
        {r(0.5), r(0.5), Phase::loading},  {r(0.5), r(0.5), Phase::loading},     {r(1.0), top, Phase::loading},
    };
    // The three other bundles are found on disk and opened: 0.425, 0.425, 0.85 each time.
    for (int bundle = 0; bundle < 3; ++bundle)
        for (double f : {0.5, 0.5, 1.0}) steps.push_back({r(f), top, Phase::loading});
    const double diarizerTop = d(1.0);  // 0.99
    const std::vector<Step> diarizer = {
        // The listing's report sits on the recogniser's end; the drawn value is already there.
        {d(0.0), top, Phase::loading},
        {d(0.25), d(0.25), Phase::downloading},
        {d(0.5), d(0.5), Phase::loading},
        {d(0.5), d(0.5), Phase::loading},
        {d(0.5 + 0.5 / 3), d(0.5 + 0.5 / 3), Phase::loading},
        {d(0.5 + 1.0 / 3), d(0.5 + 1.0 / 3), Phase::loading},
        {d(1.0), diarizerTop, Phase::loading},
        // The filterbank model, opened on its own: back to 0.92 and up again.
        {d(0.5), diarizerTop, Phase::loading},
        {d(0.5), diarizerTop, Phase::loading},
        {d(1.0), diarizerTop, Phase::loading},
        {1.0, 1.0, Phase::done},
    };
    steps.insert(steps.end(), diarizer.begin(), diarizer.end());
    return steps;
}

TEST(InstallProgressBar, NeverDrawsLessThanItHasDrawnAndNamesEachPhase) {
    InstallProgress bar;
    double previous = 0;
    const auto steps = serviceInstallSequence();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const auto frame = bar.update(step.sent);
        EXPECT_DOUBLE_EQ(frame.fraction, step.drawn) << "step " << i << " sent " << step.sent;
        EXPECT_EQ(frame.phase, step.phase) << "step " << i << " sent " << step.sent;
        EXPECT_GE(frame.fraction, previous) << "step " << i;
        previous = frame.fraction;
    }
    EXPECT_EQ(bar.update(1.0), (InstallProgressFrame{1.0, Phase::done}));
}

TEST(InstallProgressBar, ThePhaseOfAValueFollowsTheServicesScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Halfway through the diarizer's share, as the service works it out (just under 0.92).
    const double diarizerLoadingStart = speech::diarizerDownloadProgress(0.5);
    const struct {
        double value;
        Phase phase;
    } cases[] = {
        {nan, Phase::downloading},
        {-infinity, Phase::downloading},
        {-0.1, Phase::downloading},
        {0.0, Phase::downloading},
        {std::nextafter(0.425, 0.0), Phase::downloading},
        {0.425, Phase::loading},
        {0.85, Phase::loading},
        {std::nextafter(0.85, 1.0), Phase::downloading},
        {std::nextafter(diarizerLoadingStart, 0.0), Phase::downloading},
        {diarizerLoadingStart, Phase::loading},
        {0.92, Phase::loading},
        {0.99, Phase::loading},
        {1.0, Phase::done},
        {7.0, Phase::done},
        {infinity, Phase::done},
    };
    for (const auto& c : cases) EXPECT_EQ(installPhaseOf(c.value), c.phase) << c.value;
}

TEST(InstallProgressBar, TheFirstValueIsDrawnAsItIsAndNonsenseNeverMovesTheBar) {
    {
        InstallProgress bar;
        EXPECT_EQ(bar.update(0.6), (InstallProgressFrame{0.6, Phase::loading}));
    }
    InstallProgress bar;
    EXPECT_EQ(bar.update(std::numeric_limits<double>::quiet_NaN()), (InstallProgressFrame{0.0, Phase::downloading}));
    EXPECT_EQ(bar.update(-3.0), (InstallProgressFrame{0.0, Phase::downloading}));
    EXPECT_EQ(bar.update(0.3), (InstallProgressFrame{0.3, Phase::downloading}));
    EXPECT_EQ(bar.update(std::numeric_limits<double>::quiet_NaN()), (InstallProgressFrame{0.3, Phase::downloading}));
    // Beyond the end the bar is full and stays so.
    EXPECT_EQ(bar.update(4.0), (InstallProgressFrame{1.0, Phase::done}));
    EXPECT_EQ(bar.update(0.1), (InstallProgressFrame{1.0, Phase::downloading}));
}

TEST(InstallProgressBar, EveryLineHasOneWidthSoAShortPhaseCoversALongOne) {
    const std::string downloading = renderInstallProgress({0.0, Phase::downloading});
    EXPECT_EQ(downloading, "\r[" + std::string(40, ' ') + "]   0.0% downloading");
    const std::string loading = renderInstallProgress({0.5, Phase::loading});
    EXPECT_EQ(loading, "\r[" + std::string(20, '#') + std::string(20, ' ') + "]  50.0% loading    ");
    const std::string done = renderInstallProgress({1.0, Phase::done});
    EXPECT_EQ(done, "\r[" + std::string(40, '#') + "] 100.0% done       ");
    EXPECT_EQ(renderInstallProgress({std::numeric_limits<double>::quiet_NaN(), Phase::downloading}), downloading);
    EXPECT_EQ(renderInstallProgress({-1.0, Phase::downloading}), downloading);
    EXPECT_EQ(renderInstallProgress({3.0, Phase::done}), done);
}

// Where standard error is no terminal (a log, a pipe) each drawing would stay: an install writes a
// line for each change of phase, with the bar as it stands then, and nothing in between.
TEST(InstallProgressReport, WithoutATerminalWritesALinePerChangeOfPhase) {
    InstallProgressReport report(false);
    std::string written;
    for (const auto& step : serviceInstallSequence()) written += report.next(step.sent);
    const auto line = [](double fraction, Phase phase) {
        std::string drawn = renderInstallProgress({fraction, phase});
        drawn.erase(0, 1);
        drawn.erase(drawn.find_last_not_of(' ') + 1);
        return drawn + "\n";
    };
    const double recognizerLoads = speech::recognizerDownloadProgress(0.5);
    const double diarizerDownloads = speech::diarizerDownloadProgress(0.25);
    const double diarizerLoads = speech::diarizerDownloadProgress(0.5);
    EXPECT_EQ(written, line(0, Phase::downloading) + line(recognizerLoads, Phase::loading) +
                           line(diarizerDownloads, Phase::downloading) + line(diarizerLoads, Phase::loading) +
                           line(1, Phase::done));
    EXPECT_EQ(line(recognizerLoads, Phase::loading),
              "[#################" + std::string(23, ' ') + "]  42.5% loading\n");
    EXPECT_EQ(report.next(1.0), "") << "the same phase again writes nothing";
}

// On a terminal the bar is redrawn in place, but only when what it shows changes: the service sends
// the same values again and again (each model it opens from the middle of the share).
TEST(InstallProgressReport, OnATerminalRedrawsTheBarOnlyWhenItChanges) {
    InstallProgressReport report(true);
    InstallProgress bar;
    std::string previous;
    std::size_t drawings = 0;
    for (const auto& step : serviceInstallSequence()) {
        const std::string shown = renderInstallProgress(bar.update(step.sent));
        const std::string written = report.next(step.sent);
        if (shown == previous) {
            EXPECT_EQ(written, "") << "sent " << step.sent;
        } else {
            EXPECT_EQ(written, shown) << "sent " << step.sent;
            ++drawings;
        }
        previous = shown;
    }
    EXPECT_EQ(previous, renderInstallProgress({1.0, Phase::done}));
    EXPECT_LT(drawings, serviceInstallSequence().size());
}

}  // namespace
}  // namespace halvane::tools
