#pragma once
// A Live Activity widget: how to draw an activity's content view and its Dynamic Island forms from
// the activity's attributes and current content state.
//
// `Attributes` names its content-state type as `Attributes::ContentState`. The host (here the
// renderer tool) builds an `ActivityViewContext` for each content state it receives and asks the
// configuration for the views; the views keep no state between content states.

#include <functional>
#include <utility>

#include "Platform/Widgets/DynamicIsland.hpp"
#include "Platform/Widgets/View.hpp"

namespace platform::widgets {

template <class Attributes>
struct ActivityViewContext {
    Attributes attributes;
    typename Attributes::ContentState state;
};

// The views of one activity at one content state.
struct ActivityContent {
    View content;
    DynamicIsland dynamicIsland;
};

template <class Attributes>
class ActivityConfiguration {
public:
    using Context = ActivityViewContext<Attributes>;

    ActivityConfiguration(std::function<View(const Context&)> content,
                          std::function<DynamicIsland(const Context&)> dynamicIsland)
        : content_(std::move(content)), dynamicIsland_(std::move(dynamicIsland)) {}

    ActivityContent views(const Context& context) const {
        return ActivityContent{content_(context), dynamicIsland_(context)};
    }

private:
    std::function<View(const Context&)> content_;
    std::function<DynamicIsland(const Context&)> dynamicIsland_;
};

}  // namespace platform::widgets
