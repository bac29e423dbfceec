#pragma once
// FileHandle: an owning, shared handle on a Unix file descriptor, the way file handles travel in
// messages.
//
//   auto handle = xpc::FileHandle::adopt(::open(path, O_RDONLY | O_CLOEXEC));
//   proxy->call("transcribe:diarize:reply:", {handle, false}, ...);
//
// - Copies share one descriptor, which is closed when the last copy goes (or by closeFile()), as a
//   platform file handle is released: a request dropped unanswered closes the descriptors it
//   carried.
// - A handle received from a peer refers to the same open file description as the sender's: the
//   access mode is the sender's and the file offset is shared with it.
// - An empty handle (no descriptor) cannot be sent.

#include <memory>

namespace xpc {

class FileHandle {
public:
    FileHandle() = default;

    // Takes ownership of `fd`; a negative value gives an empty handle.
    static FileHandle adopt(int fd);
    // A close-on-exec duplicate of `fd`, which stays the caller's. Throws a POSIX platform error when
    // the descriptor cannot be duplicated.
    static FileHandle duplicate(int fd);

    // The descriptor, or -1 for an empty or closed handle. It stays owned by the handle.
    int fileDescriptor() const noexcept;
    explicit operator bool() const noexcept { return fileDescriptor() >= 0; }

    // Closes the descriptor now for every copy; later calls do nothing.
    void closeFile() noexcept;

private:
    struct Owner;
    std::shared_ptr<Owner> owner_;
};

}  // namespace xpc
