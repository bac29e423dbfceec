#pragma once
// The install command's progress bar.
//
// The service sends the framework's fractions on as they come, on one scale for its two
// repositories: the recogniser's fill 0 to 0.85, the diarizer's 0.85 to 0.99, and 1.0 comes once
// the models are installed. Within each repository's share the framework's download fills the first
// half and opening the models the second; it reports every model it opens from the middle of the
// share again, so the values run back and forth (0.85 to 0.425 and back, 0.99 to 0.92). The bar
// never shrinks: it shows the highest value so far, and names the phase the latest value belongs to.

#include <string>
#include <string_view>

namespace halvane::tools {

enum class InstallPhase { downloading, loading, done };

std::string_view phaseName(InstallPhase phase) noexcept;

// The phase a value of the service's scale stands for. A value that is not a number, or below 0,
// counts as the start of the download; 1 and above as done.
InstallPhase installPhaseOf(double value) noexcept;

struct InstallProgressFrame {
    double fraction = 0;  // 0 to 1
    InstallPhase phase = InstallPhase::downloading;
    friend bool operator==(const InstallProgressFrame&, const InstallProgressFrame&) = default;
};

class InstallProgress {
public:
    // Takes the next value the service sent and returns what to draw.
    InstallProgressFrame update(double value) noexcept;

private:
    double highest_ = 0;
};

// "\r[####    ]  42.5% downloading", the phase padded so that a shorter name covers a longer one.
std::string renderInstallProgress(const InstallProgressFrame& frame);

// What the install writes on standard error for each value the service sends. On a terminal, the
// bar redrawn in place whenever what it shows changes. Elsewhere (a log, a pipe), where every
// drawing would stay, a line of its own ("[####    ]  42.5% loading") each time the phase changes:
// a log of one install holds a handful of lines instead of thousands of drawings.
class InstallProgressReport {
public:
    explicit InstallProgressReport(bool terminal) noexcept : terminal_(terminal) {}
    // The text to write for the service's next value; empty when there is nothing new to show.
    std::string next(double value);

private:
    bool terminal_;
    InstallProgress bar_;
    std::string lastDrawn_;
    bool anyPhase_ = false;
    InstallPhase lastPhase_ = InstallPhase::downloading;
};

}  // namespace halvane::tools
