/*
 * Turns the service's install values into progress output. installPhaseOf names the phase from
 * where a value falls in each repository's share, and InstallProgress keeps the highest value
 * seen. renderInstallProgress draws the bar, and InstallProgressReport decides whether a drawing
 * is worth writing.
 */
#include "tools/halvane-speech/InstallProgress.hpp"

#include <algorithm>
#include <cstdio>

namespace halvane::tools {

namespace {

// The service's shares (recogniser, then diarizer), and where in each the models start to open.
constexpr double recognizerEnd = 0.85;
constexpr double diarizerShare = 0.14;
constexpr double recognizerLoading = recognizerEnd / 2;
constexpr double diarizerLoading = recognizerEnd + diarizerShare / 2;

constexpr int barWidth = 40;
constexpr int phaseWidth = 11;  // "downloading"

}  // namespace

std::string_view phaseName(InstallPhase phase) noexcept {
    switch (phase) {
        case InstallPhase::downloading:
            return "downloading";
        case InstallPhase::loading:
            return "loading";
        case InstallPhase::done:
            return "done";
    }
    return "";
}

InstallPhase installPhaseOf(double value) noexcept {
    // A negated comparison, so that NaN, for which every comparison is false, lands here as well.
    if (!(value >= 0)) return InstallPhase::downloading;
    if (value >= 1) return InstallPhase::done;
    // With the midpoints 0.425 and 0.92, a value of 0.5 is loading and 0.9 is downloading again.
    if (value <= recognizerEnd) return value < recognizerLoading ? InstallPhase::downloading : InstallPhase::loading;
    return value < diarizerLoading ? InstallPhase::downloading : InstallPhase::loading;
}

InstallProgressFrame InstallProgress::update(double value) noexcept {
    // Negative or NaN values leave the high mark alone but still set the phase; values above 1
    // count as 1.
    if (value >= 0) highest_ = std::max(highest_, std::min(value, 1.0));
    return {highest_, installPhaseOf(value)};
}

std::string renderInstallProgress(const InstallProgressFrame& frame) {
    const double fraction = frame.fraction >= 0 ? std::min(frame.fraction, 1.0) : 0.0;
    // Truncated: a fraction of 0.425 fills 17 of the 40 cells.
    const int filled = static_cast<int>(fraction * barWidth);
    const std::string name(phaseName(frame.phase));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100.0);
    // The trailing spaces pad every name to the width of "downloading", so "done" gets seven.
    return "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(barWidth - filled), ' ') + "] " + percent + " " + name +
           std::string(static_cast<std::size_t>(phaseWidth - static_cast<int>(name.size())), ' ');
}

std::string InstallProgressReport::next(double value) {
    const InstallProgressFrame frame = bar_.update(value);
    if (terminal_) {
        std::string drawing = renderInstallProgress(frame);
        // An unchanged drawing is not written again, so a run of values within one cell and one
        // phase costs nothing.
        if (drawing == lastDrawn_) return {};
        lastDrawn_ = drawing;
        return drawing;
    }
    if (anyPhase_ && frame.phase == lastPhase_) return {};
    anyPhase_ = true;
    lastPhase_ = frame.phase;
    std::string line = renderInstallProgress(frame);
    line.erase(0, 1);  // the carriage return
    // Strips the padding; the "]" before the name means a non-space character is always found.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

}  // namespace halvane::tools
