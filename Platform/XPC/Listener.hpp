#pragma once
// Listener: a service's well-known name on the bus, and the door clients connect through.
//
//   int main() {
//       static auto delegate = std::make_shared<ServiceDelegate>();   // the listener does not own it
//       static auto listener = xpc::Listener::serviceListener("com.ostrel.HalvaneSpeech");
//       listener->setDelegate(delegate);
//       listener->resume();                                          // serves until the bus goes
//       return 0;
//   }
//
// - The bus starts the service program from its D-Bus service file when a client connects by name;
//   a service listener uses the bus that started it (or the session bus).
// - Each connection attempt goes to the delegate on the listener's own queue. Accepting means
//   returning true; the delegate then configures and resumes the connection. A refused client's
//   connection is invalidated. Without a delegate every connection is refused.
// - resume() of a service listener runs the bus for good: it returns only when the bus connection is
//   lost or the listener is invalidated. A plain listener's resume() returns at once.

#include <memory>
#include <string>

namespace xpc {

class Connection;
class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    static std::shared_ptr<Listener> serviceListener(std::string serviceName, std::string busAddress = {});
    // A listener whose resume() returns at once (an in-process service, for tools and benchmarks).
    static std::shared_ptr<Listener> make(std::string serviceName, std::string busAddress = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Kept weakly, as the platform's listener keeps its delegate.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);

    // Takes the name and starts accepting. Throws a platform error (connection-invalid code) when the
    // bus cannot be reached or the name is owned by another process.
    void resume();
    // Stops accepting, invalidates every connection and releases the name.
    void invalidate();

    const std::string& serviceName() const noexcept;

    // For tests: points where a test may hold a thread to force an interleaving that timing alone
    // makes rare.
    enum class Seam {
        resuming,  // resume() has taken the name and not yet started serving it
        answered,  // a connection's accept task has posted the delegate's answer and not yet returned
    };
    using SeamHook = void (*)(Listener& listener, Seam seam);
    // Called at every listener's seams while set; none by default.
    static void setSeamHook(SeamHook hook) noexcept;

    struct Impl;

private:
    Listener(std::string serviceName, std::string busAddress, bool service);
    std::shared_ptr<Impl> impl_;
};

}  // namespace xpc
