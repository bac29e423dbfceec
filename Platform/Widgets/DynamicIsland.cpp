/*
 * Holds a Live Activity's Dynamic Island presentations as an immutable value. The constructor
 * takes the expanded regions and the three small views, each modifier returns a changed copy, and
 * expandedRegion scans the list to pick one region for a position.
 */
#include "Platform/Widgets/DynamicIsland.hpp"

namespace platform::widgets {

DynamicIsland::DynamicIsland(std::vector<DynamicIslandExpandedRegion> expanded, View compactLeading,
                             View compactTrailing, View minimal)
    : expanded_(std::move(expanded)),
      compactLeading_(std::move(compactLeading)),
      compactTrailing_(std::move(compactTrailing)),
      minimal_(std::move(minimal)) {}

DynamicIsland DynamicIsland::keylineTint(std::optional<Color> color) const {
    // Copies the whole island, so the receiver keeps its old tint; widgetURL works the same way.
    DynamicIsland island = *this;
    island.keylineTint_ = color;
    return island;
}

DynamicIsland DynamicIsland::widgetURL(std::string url) const {
    DynamicIsland island = *this;
    island.widgetURL_ = std::move(url);
    return island;
}

View DynamicIsland::expandedRegion(DynamicIslandExpandedRegionPosition position) const {
    const DynamicIslandExpandedRegion* best = nullptr;
    for (const auto& region : expanded_) {
        if (region.position == position && (!best || region.priority > best->priority)) best = &region;
    }
    return best ? best->content : View();
}

}  // namespace platform::widgets
