/*
 * Checks an interface's method table when it is built and looks methods up by selector or by D-Bus
 * member name. The constructor checks each selector's characters and its colon count against its
 * arguments, and rejects repeats. Lookups then scan the table linearly, and the first match is the
 * only one.
 */
#include "Platform/XPC/Interface.hpp"

#include <algorithm>
#include <stdexcept>

namespace xpc {

namespace {

bool isSelectorCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

void check(const MethodDescription& method) {
    const auto& selector = method.selector;
    // D-Bus member names are at most 255 characters and cannot start with a digit.
    if (selector.empty() || selector.size() > 255 || (selector[0] >= '0' && selector[0] <= '9') || selector[0] == ':' ||
        !std::all_of(selector.begin(), selector.end(), isSelectorCharacter))
        throw std::invalid_argument("invalid selector \"" + selector + "\"");
    // Underscores would make two selectors share one member name.
    if (selector.find('_') != std::string::npos)
        throw std::invalid_argument("selector \"" + selector + "\" must not contain underscores");
    const auto colons = static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
    // A reply block takes one more colon. For example, "transcribe:diarize:reply:" with two
    // arguments and a reply expects 3 colons and must end with a colon, while a one-way "stop"
    // with no arguments expects 0.
    const std::size_t expected = method.arguments.size() + (method.isOneWay() ? 0 : 1);
    if (colons != expected || (colons > 0 && selector.back() != ':'))
        throw std::invalid_argument("selector \"" + selector + "\" does not match its " +
                                    std::to_string(method.arguments.size()) + " argument(s)" +
                                    (method.isOneWay() ? "" : " and reply"));
}

}  // namespace

Interface::Interface(std::string name, std::vector<MethodDescription> methods, InterfaceLimits limits)
    : name_(std::move(name)), methods_(std::move(methods)), limits_(limits) {
    for (std::size_t i = 0; i < methods_.size(); ++i) {
        check(methods_[i]);
        // Each method is compared only with the ones before it, so every pair is checked once.
        for (std::size_t j = 0; j < i; ++j)
            if (methods_[j].selector == methods_[i].selector)
                throw std::invalid_argument("duplicate selector \"" + methods_[i].selector + "\"");
    }
}

const MethodDescription* Interface::method(std::string_view selector) const noexcept {
    for (const auto& method : methods_)
        if (method.selector == selector) return &method;
    return nullptr;
}

const MethodDescription* Interface::methodForMember(std::string_view member) const noexcept {
    for (const auto& method : methods_) {
        const auto& selector = method.selector;
        // A selector and its member name always have the same length, so a length mismatch rules a
        // method out at once.
        if (selector.size() != member.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < selector.size() && same; ++i)
            same = (selector[i] == ':' ? '_' : selector[i]) == member[i];
        if (same) return &method;
    }
    return nullptr;
}

std::string Interface::memberName(std::string_view selector) {
    std::string member(selector);
    std::replace(member.begin(), member.end(), ':', '_');
    return member;
}

}  // namespace xpc
