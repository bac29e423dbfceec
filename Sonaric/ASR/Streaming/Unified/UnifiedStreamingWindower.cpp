/*
 * Cuts the next window from the running sample count, moving consumedSamples to its end so each
 * later call asks one chunk more.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonaric {

std::optional<StreamingWindow> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t c = consumedSamples, F = config.frameSamples;
    // The first window also carries its own look-ahead.
    const std::int64_t needed = c + config.chunkSamples() + (c == 0 ? config.rightSamples() : 0);
    std::int64_t end = needed;
    if (totalSamples < needed) {
        // Ended streams take what there is, unless empty or shorter than what was consumed.
        if (!isFinal || totalSamples < 1 || c > totalSamples) return std::nullopt;
        end = totalSamples;
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    std::int64_t start = std::max<std::int64_t>(end - config.windowSamples(), 0);
    // With 1280-sample frames a start of 3000 rounds up to 3840.
    if (start % F != 0) start += F - start % F;
    consumedSamples = end;
    return StreamingWindow{start, end, start / F, final ? 0 : config.rightFrames};
}

}  // namespace sonaric
