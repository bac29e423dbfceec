#pragma once
// The Dynamic Island presentations of a Live Activity: the expanded regions, the compact leading and
// trailing views around the camera, and the minimal view shown when several activities share it.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Widgets/Color.hpp"
#include "Platform/Widgets/View.hpp"

namespace platform::widgets {

enum class DynamicIslandExpandedRegionPosition { leading, trailing, center, bottom };

struct DynamicIslandExpandedRegion {
    DynamicIslandExpandedRegionPosition position = DynamicIslandExpandedRegionPosition::leading;
    View content;
    double priority = 0;
};

class DynamicIsland {
public:
    DynamicIsland(std::vector<DynamicIslandExpandedRegion> expanded, View compactLeading, View compactTrailing,
                  View minimal);

    // The colour of the island's thin outline.
    DynamicIsland keylineTint(std::optional<Color> color) const;
    // The URL the host opens when the person taps the island.
    DynamicIsland widgetURL(std::string url) const;

    const std::vector<DynamicIslandExpandedRegion>& expandedRegions() const { return expanded_; }
    // The region at `position`; an empty view when there is none. With several at one position the
    // one of highest priority wins, the first of them on a tie.
    View expandedRegion(DynamicIslandExpandedRegionPosition position) const;
    const View& compactLeading() const { return compactLeading_; }
    const View& compactTrailing() const { return compactTrailing_; }
    const View& minimal() const { return minimal_; }
    const std::optional<Color>& keylineTint() const { return keylineTint_; }
    const std::optional<std::string>& widgetURL() const { return widgetURL_; }

private:
    std::vector<DynamicIslandExpandedRegion> expanded_;
    View compactLeading_;
    View compactTrailing_;
    View minimal_;
    std::optional<Color> keylineTint_;
    std::optional<std::string> widgetURL_;
};

}  // namespace platform::widgets
