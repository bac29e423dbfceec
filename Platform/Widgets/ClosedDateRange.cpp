/*
 * Checks the bounds when a range is built and throws platform::Error on a bad pair.
 */
#include "Platform/Widgets/ClosedDateRange.hpp"

#include "Platform/Foundation/Error.hpp"

namespace platform::widgets {

ClosedDateRange::ClosedDateRange(Date lower, Date upper) : lower_(lower), upper_(upper) {
    // Written as !(lower <= upper) so that a NaN bound is rejected too, since every comparison
    // with NaN is false.
    if (!(lower <= upper)) {
        throw Error("A date range needs a lower bound that is not later than its upper bound.");
    }
}

}  // namespace platform::widgets
