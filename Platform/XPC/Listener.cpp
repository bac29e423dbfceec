/*
 * Serves a well-known bus name. resume() connects a bus loop, registers the listener object and a
 * fallback for per-connection endpoint paths, takes the name and starts the loop thread. Each
 * Connect call on the loop thread makes a service-side connection at a fresh endpoint path, then
 * hands the accept decision to the listener's serial queue, whose answer is posted back to the
 * loop. Calls to endpoint paths are routed to the matching connection. invalidate() posts a task
 * that ends all connections and closes the loop, and finish() releases a service listener's
 * resume(), which blocks until then.
 */
#include "Platform/XPC/Listener.hpp"

#include <systemd/sd-bus.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Platform/XPC/XPCError.hpp"
#include "Platform/XPC/detail/ConnectionImpl.hpp"
#include "Platform/XPC/detail/Protocol.hpp"

namespace xpc {

namespace protocol = detail::protocol;

// Held by shared_ptr from the Listener, from queued tasks and from the loop's start closure. The
// sd-bus callbacks get it as a raw userdata pointer.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    Impl(std::string name, std::string busAddress, bool service)
        : name(std::move(name)),
          busAddress(std::move(busAddress)),
          service(service),
          queue("com.ostrel.XPC.listener") {}

    // Loop thread.
    int onConnect(sd_bus_message* message);
    int onEndpoint(sd_bus_message* message);
    void endAll(Connection::Impl::End how, bool notifyPeers);
    void finish();

    const std::string name;
    const std::string busAddress;
    const bool service;
    platform::SerialQueue queue;
    std::weak_ptr<Listener> owner;

    // Guards delegate, loop and the three flags below. The loop-thread fields further down are
    // used without it.
    std::mutex mutex;
    std::condition_variable finishedChanged;
    std::weak_ptr<ListenerDelegate> delegate;
    std::shared_ptr<detail::BusLoop> loop;
    bool started = false;
    bool invalidated = false;
    bool finished = false;

    // Loop thread.
    sd_bus_slot* listenerSlot = nullptr;
    sd_bus_slot* endpointSlot = nullptr;
    std::unordered_map<std::string, std::shared_ptr<Connection>> connections;
    // Endpoint numbers start at 1 and this listener never hands one out twice, so a path names at
    // most one connection.
    std::uint64_t nextEndpoint = 1;
};

namespace {

// Set by tests only.
std::atomic<Listener::SeamHook> seamHook{nullptr};

const platform::logging::Logger& listenerLog() {
    static const platform::logging::Logger logger("com.ostrel.XPC", "Listener");
    return logger;
}

}  // namespace

int Listener::Impl::onConnect(sd_bus_message* message) {
    // Returning 0 leaves a message that is not Connect unhandled by this callback; returning 1
    // marks it handled.
    if (!sd_bus_message_is_method_call(message, protocol::listenerInterface, protocol::connectMember)) return 0;
    const char* sender = sd_bus_message_get_sender(message);
    // The complete signature must be exactly one object path, so a call with extra arguments is
    // refused too.
    const char* signature = sd_bus_message_get_signature(message, true);
    const char* clientObject = nullptr;
    if (sender == nullptr || signature == nullptr || std::strcmp(signature, "o") != 0 ||
        sd_bus_message_read(message, "o", &clientObject) < 0) {
        sd_bus_reply_method_errorf(message, protocol::invalidArgsError, "Connect takes one object path");
        return 1;
    }
    {
        std::lock_guard lock(mutex);
        // invalidate() sets this flag before its loop task runs, so a Connect handled in between
        // is refused instead of served.
        if (invalidated) {
            sd_bus_reply_method_errorf(message, protocol::connectionRefusedError, "the listener is closed");
            return 1;
        }
    }
    // For example, the third Connect gets endpointPrefix followed by "/3". nextEndpoint is only
    // touched on the loop thread, so it takes no lock.
    const std::string endpoint = std::string(protocol::endpointPrefix) + "/" + std::to_string(nextEndpoint++);
    // A client that exports nothing sends protocol::noObjectPath, which becomes an empty remote
    // path.
    const std::string remote = std::strcmp(clientObject, protocol::noObjectPath) == 0 ? "" : clientObject;

    auto impl = std::make_unique<Connection::Impl>(Connection::Impl::Role::service, name, busAddress);
    impl->loop = loop;
    impl->peer = sender;
    impl->remotePath = remote;
    impl->localName = loop->uniqueName();
    impl->loopPeer = sender;
    impl->loopRemotePath = remote;
    impl->localPath = endpoint;
    impl->phase = Connection::Impl::Phase::connecting;
    // The Connect call gets a reference and is left unanswered here, so it can be answered once
    // the delegate has decided.
    impl->connectCall = sd_bus_message_ref(message);
    auto connection = std::make_shared<Connection>(Connection::Passkey{}, std::move(impl));
    connection->impl().self = connection;
    connections.emplace(endpoint, connection);
    // Drops the table entry when the connection closes. After that, calls to its endpoint path
    // find nothing in onEndpoint.
    connection->impl().onClosed = [this, endpoint] { connections.erase(endpoint); };

    std::weak_ptr<Connection> weak = connection;
    // If the client leaves the bus, the connection is ended as invalidated without messaging the
    // peer. The weak pointer keeps the watch from keeping the connection alive.
    loop->watchPeer(sender, [weak] {
        if (auto gone = weak.lock()) gone->impl().endOnLoop(Connection::Impl::End::invalidated, false);
    });

    // The delegate runs on the listener's queue rather than the loop thread, so a slow decision
    // does not hold up other bus traffic. The task keeps the Impl alive.
    queue.async([self = shared_from_this(), connection] {
        bool accepted = false;
        {
            // Held only while the delegate decides: once the answer is posted the client may go on,
            // and a delegate its owner has let go by then must already be gone.
            std::shared_ptr<ListenerDelegate> chosen;
            {
                std::lock_guard lock(self->mutex);
                chosen = self->delegate.lock();
            }
            auto listener = self->owner.lock();
            // With no delegate, or with the Listener already destroyed, accepted stays false and
            // the connection is refused.
            if (chosen && listener) {
                try {
                    accepted = chosen->shouldAcceptNewConnection(*listener, connection);
                } catch (const std::exception& error) {
                    listenerLog().log(platform::logging::LogType::error,
                                      std::string("the listener delegate failed: ") + error.what());
                }
            }
        }
        // The answer goes back to the loop thread, where the connection's bus state is handled.
        self->loop->post([connection, accepted] { connection->impl().finishAccept(accepted); });
        if (const SeamHook hook = seamHook.load(std::memory_order_acquire))
            if (auto listener = self->owner.lock()) hook(*listener, Seam::answered);
    });
    return 1;
}

int Listener::Impl::onEndpoint(sd_bus_message* message) {
    const char* path = sd_bus_message_get_path(message);
    if (path == nullptr) return 0;
    auto found = connections.find(path);
    // A path with no live connection is left unhandled by this callback.
    if (found == connections.end()) return 0;
    auto connection = found->second;
    return connection->impl().onIncomingCall(message);
}

void Listener::Impl::endAll(Connection::Impl::End how, bool notifyPeers) {
    // The connections are copied first because ending one runs its onClosed, which erases it from
    // the map being walked.
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [path, connection] : connections) all.push_back(connection);
    for (auto& connection : all) connection->impl().endOnLoop(how, notifyPeers);
    connections.clear();
    // Dropping the slots unregisters both objects, so no further Connect or endpoint call reaches
    // this Impl.
    listenerSlot = sd_bus_slot_unref(listenerSlot);
    endpointSlot = sd_bus_slot_unref(endpointSlot);
}

void Listener::Impl::finish() {
    std::lock_guard lock(mutex);
    // Releases a service listener's resume(), which waits on this flag.
    finished = true;
    finishedChanged.notify_all();
}

Listener::Listener(std::string serviceName, std::string busAddress, bool service)
    : impl_(std::make_shared<Impl>(std::move(serviceName), std::move(busAddress), service)) {}

std::shared_ptr<Listener> Listener::serviceListener(std::string serviceName, std::string busAddress) {
    auto listener = std::shared_ptr<Listener>(new Listener(std::move(serviceName), std::move(busAddress), true));
    // The weak owner lets an accept task hand the delegate the Listener, or skip it once the
    // Listener is gone.
    listener->impl_->owner = listener;
    return listener;
}

std::shared_ptr<Listener> Listener::make(std::string serviceName, std::string busAddress) {
    auto listener = std::shared_ptr<Listener>(new Listener(std::move(serviceName), std::move(busAddress), false));
    listener->impl_->owner = listener;
    return listener;
}

Listener::~Listener() {
    // Destroying the listener invalidates it, so its connections end and the name is released.
    invalidate();
}

void Listener::setSeamHook(SeamHook hook) noexcept {
    seamHook.store(hook, std::memory_order_release);
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

const std::string& Listener::serviceName() const noexcept {
    return impl_->name;
}

namespace {

int onListenerObject(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<Listener::Impl*>(userdata)->onConnect(message);
}

int onEndpointObject(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<Listener::Impl*>(userdata)->onEndpoint(message);
}

}  // namespace

void Listener::resume() {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        // resume() runs once: a second call, or a call after invalidate(), does nothing.
        if (impl.started || impl.invalidated) return;
        impl.started = true;
    }
    auto loop = detail::BusLoop::connect(impl.busAddress, impl.service);
    // The loop thread does not run yet, so this thread may still use the bus. The objects are in
    // place before the name is ours, so no connection attempt finds them missing.
    sd_bus* bus = loop->bus();
    // Each step runs only if the one before it succeeded, and r keeps the first failure.
    int r = sd_bus_add_object(bus, &impl.listenerSlot, protocol::listenerPath, onListenerObject, &impl);
    if (r >= 0) r = sd_bus_add_fallback(bus, &impl.endpointSlot, protocol::endpointPrefix, onEndpointObject, &impl);
    // Flags 0 asks for the name without queueing, so a name owned elsewhere fails at once with
    // EEXIST.
    if (r >= 0) r = sd_bus_request_name(bus, impl.name.c_str(), 0);
    if (r < 0) {
        impl.listenerSlot = sd_bus_slot_unref(impl.listenerSlot);
        impl.endpointSlot = sd_bus_slot_unref(impl.endpointSlot);
        {
            std::lock_guard lock(impl.mutex);
            // started stays true, so a later resume() does nothing.
            impl.finished = true;
        }
        // The bus answers EEXIST when another connection owns the name: most often another instance
        // of the same service, started by hand or by the bus.
        throw makeXPCError(XPCErrorCode::connectionInvalid,
                           r == -EEXIST ? "the name \"" + impl.name + "\" is already owned by another connection to the bus"
                                        : "cannot own the name \"" + impl.name + "\": " + std::strerror(-r));
    }
    if (const SeamHook hook = seamHook.load(std::memory_order_acquire)) hook(*this, Seam::resuming);
    {
        std::lock_guard lock(impl.mutex);
        if (impl.invalidated) {
            // Invalidated while the name was being taken: nothing has been served, and the loop never
            // runs. Dropping it closes the bus connection, which gives the name back.
            impl.listenerSlot = sd_bus_slot_unref(impl.listenerSlot);
            impl.endpointSlot = sd_bus_slot_unref(impl.endpointSlot);
            return;
        }
        impl.loop = loop;
        // Started under the lock: an invalidation finds either no loop, and is seen above, or a
        // running one that it closes and waits for.
        loop->start([self = impl_] {
            self->endAll(Connection::Impl::End::invalidated, false);
            self->finish();
        });
    }
    // A plain listener returns here. A service listener blocks until finish() runs, either from
    // the loop's closure or from invalidate().
    if (!impl.service) return;
    std::unique_lock lock(impl.mutex);
    impl.finishedChanged.wait(lock, [&] { return impl.finished; });
}

void Listener::invalidate() {
    // The copy keeps the Impl alive for the whole call, including when invalidate() runs from the
    // destructor.
    auto self = impl_;
    std::shared_ptr<detail::BusLoop> loop;
    {
        std::lock_guard lock(self->mutex);
        if (self->invalidated) return;
        self->invalidated = true;
        loop = self->loop;
    }
    // With no loop, or when the loop refuses the task, nothing else would call finish(), so it is
    // called here to release a waiting resume().
    if (!loop || !loop->post([self] {
            // Unlike the loop's own closure, this ending notifies the peers.
            self->endAll(Connection::Impl::End::invalidated, true);
            self->loop->close();
            self->finish();
        }))
        self->finish();
    // On the loop thread itself, waiting would wait on itself, so the wait is skipped there.
    if (loop && !loop->onLoopThread()) loop->wait();
}

}  // namespace xpc
