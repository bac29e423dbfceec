#pragma once
// The elements of the view toolkit. Each is a View; modifiers return plain Views.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Widgets/ClosedDateRange.hpp"
#include "Platform/Widgets/View.hpp"

namespace platform::widgets {

class EmptyView : public View {
public:
    EmptyView();
};

class Text : public View {
public:
    // Fixed text, shown as given.
    explicit Text(std::string verbatim);
    // A live timer: the time left in (or elapsed of) `interval`, advanced by the platform every
    // second without content updates. With `pauseTime` it stands still at that instant. With
    // `showsHours` an interval of an hour or more reads h:mm:ss, otherwise minutes keep counting.
    Text(ClosedDateRange timerInterval, std::optional<Date> pauseTime, bool countsDown, bool showsHours);
};

class Image : public View {
public:
    // A system symbol. The renderer draws "timer", "cup.and.saucer.fill", "pause.circle.fill" and
    // "checkmark.circle.fill"; any other name takes its space and draws nothing.
    static Image systemName(std::string name);

private:
    using View::View;
};

class Spacer : public View {
public:
    explicit Spacer(std::optional<double> minLength = std::nullopt);
};

class VStack : public View {
public:
    VStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<View> content);
};

class HStack : public View {
public:
    HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<View> content);
};

// Groups views so that modifiers apply to each of them; adds no layout of its own.
class Group : public View {
public:
    explicit Group(std::vector<View> content);
};

// An icon followed by a title.
class Label : public View {
public:
    Label(View title, View icon);
};

class ProgressView : public View {
public:
    // Progress `value` of `total`; the bar fills value/total, limited to 0...1 (0 for NaN or a total
    // that is not positive).
    ProgressView(double value, double total, View label = EmptyView(), View currentValueLabel = EmptyView());
    // Live progress over `timerInterval`, advanced by the platform. Counting down, it is full at the
    // start and empty at the end.
    ProgressView(ClosedDateRange timerInterval, bool countsDown, View label = EmptyView(),
                 View currentValueLabel = EmptyView());
};

}  // namespace platform::widgets
