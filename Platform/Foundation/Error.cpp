/*
 * Turns any caught error into text: the value form uses an Error's describing() and otherwise
 * what(). Also gives the cancellation error its fixed description.
 */
#include "Platform/Foundation/Error.hpp"

#include "Platform/Foundation/CancellationError.hpp"

namespace platform {

std::string describing(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->describing();
    return error.what();
}

std::string describing(const std::exception_ptr& error) {
    // A null pointer prints as "nil", and anything thrown that is not a std::exception prints as
    // "unknown error".
    if (!error) return "nil";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describing(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string localizedDescription(const std::exception_ptr& error) {
    // A null pointer gives empty text; for an Error, what() is its description.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

CancellationError::CancellationError()
    : Error("The operation couldn\u2019t be completed. (Swift.CancellationError error 1.)") {}

}  // namespace platform
