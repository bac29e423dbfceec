#pragma once
// ReplyBlock: the reply of one incoming method call, sent when the block is called.
//
//   methods.on("statusWithReply:", [](xpc::Invocation& call) {
//       std::thread([reply = call.reply] { reply({installed()}); }).detach();   // any thread
//   });
//
// - The reply goes when the block runs, from whatever thread runs it. Copies share one reply: the
//   first call sends it, later calls do nothing.
// - A block whose last copy is released uncalled sends nothing: the caller keeps waiting (there is no
//   bus timeout) until the block runs or the connection ends, which fails the caller's call.
// - The values must match the reply the interface declares; a mismatch is a programming error and
//   throws std::invalid_argument, leaving the reply unsent.

#include <memory>
#include <vector>

#include "Platform/XPC/Value.hpp"

namespace xpc {

namespace detail {
struct ReplyState;
}

class ReplyBlock {
public:
    ReplyBlock() = default;
    explicit ReplyBlock(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

    // False for the empty block of a one-way method.
    explicit operator bool() const noexcept { return state_ != nullptr; }

    void operator()(Arguments values = {}) const;

    // The reply's argument types, as the interface declares them.
    const std::vector<ArgumentType>& types() const noexcept;

private:
    std::shared_ptr<detail::ReplyState> state_;
};

}  // namespace xpc
