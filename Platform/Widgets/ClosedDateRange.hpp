#pragma once
// A closed range of instants, the interval a live timer or progress view runs over.

#include "Platform/Foundation/Date.hpp"

namespace platform::widgets {

// The lower bound is never later than the upper bound.
class ClosedDateRange {
public:
    // Throws platform::Error when `lower` is later than `upper` or either is NaN.
    ClosedDateRange(Date lower, Date upper);
    Date lowerBound() const { return lower_; }
    Date upperBound() const { return upper_; }
    friend bool operator==(const ClosedDateRange&, const ClosedDateRange&) = default;

private:
    Date lower_;
    Date upper_;
};

}  // namespace platform::widgets
