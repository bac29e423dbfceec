/*
 * Carries method calls between a client and a service over a D-Bus bus with sd-bus, and defines
 * the reply blocks and synchronous waits those calls use. Public methods may run on any thread and
 * share the Impl fields guarded by its mutex. Bus work runs as closures posted to a BusLoop, where
 * phase, outbox, pending and the loop copies of the peer's name and path are used without the
 * mutex. An outgoing call goes through prepare, submit (held in unsent until a client resumes),
 * sendOnLoop (held in outbox until connected) and callAnswered, and ends in succeed or fail.
 * Incoming calls pass onIncomingCall's checks and reach the exported object on the serial queue,
 * while endOnLoop closes everything once and announce runs each end handler at most once.
 */
#include "Platform/XPC/Connection.hpp"

#include <systemd/sd-bus.h>
#include <cstring>
#include <stdexcept>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Platform/XPC/XPCError.hpp"
#include "Platform/XPC/detail/Codec.hpp"
#include "Platform/XPC/detail/ConnectionImpl.hpp"
#include "Platform/XPC/detail/Protocol.hpp"

namespace xpc {

namespace protocol = detail::protocol;

namespace {

// A function-local static, so the logger is built once, on first use, even when several threads
// log at the same time.
const platform::logging::Logger& connectionLog() {
    static const platform::logging::Logger logger("com.ostrel.XPC", "Connection");
    return logger;
}

// Returns 1 so that an sd-bus handler can return its result directly to mark the message as
// handled; the result of sending the error reply is not checked.
int replyError(sd_bus_message* message, const char* name, const std::string& text) {
    sd_bus_reply_method_errorf(message, name, "%s", text.c_str());
    return 1;
}

}  // namespace

// ----- Reply blocks and synchronous waits -----

namespace detail {

// Runs when a reply block is dropped without replying. A nonzero token means the loop still keeps
// a prepared method return, so the loop is asked to release it. Nothing is posted once the loop is
// gone.
ReplyState::~ReplyState() {
    if (done.load() || token == 0) return;
    if (auto owner = loop.lock()) {
        BusLoop* raw = owner.get();
        const auto kept = token;
        owner->post([raw, kept] { raw->dropKept(kept); });
    }
}

// Results are stored and finished is set under the mutex before waking. A wait that starts after
// complete() therefore sees finished already true and does not block.
void SyncWaiter::complete(Arguments result, std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    values = std::move(result);
    error = std::move(failure);
    finished = true;
    changed.notify_all();
}

// The predicate guards against spurious wakeups. A stored error is rethrown in place of the
// values.
Arguments SyncWaiter::wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished; });
    // Taken out, so that this thread holds the only reference to the error it throws.
    if (auto failure = std::move(error)) std::rethrow_exception(failure);
    return std::move(values);
}

}  // namespace detail

// The values are checked against the declared reply types first. exchange(true) lets only the
// first call go on, so any later call does nothing. A zero token, set when the caller expected no
// answer, still marks the block done but sends nothing. The types are copied into the closure
// because sendKept runs later, on the loop thread.
void ReplyBlock::operator()(Arguments values) const {
    if (!state_) return;
    detail::checkValues(values, state_->types, state_->limits, "reply");
    if (state_->done.exchange(true) || state_->token == 0) return;
    if (auto owner = state_->loop.lock()) {
        detail::BusLoop* raw = owner.get();
        owner->post([raw, token = state_->token, values = std::move(values), types = state_->types] {
            raw->sendKept(token, values, types);
        });
    }
}

// An empty static lets a default-constructed block return a valid reference.
const std::vector<ArgumentType>& ReplyBlock::types() const noexcept {
    static const std::vector<ArgumentType> none;
    return state_ ? state_->types : none;
}

// ----- Proxy -----

RemoteProxy::RemoteProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

// prepare validates on the caller's thread and may throw before anything is queued. The reply and
// error handlers then run on the connection's queue.
void RemoteProxy::call(std::string_view selector, Arguments arguments, ReplyHandler reply) const {
    auto call = connection_->impl().prepare(selector, std::move(arguments), true);
    call.reply = std::move(reply);
    call.error = errorHandler_;
    connection_->impl().submit(std::move(call));
}

void RemoteProxy::send(std::string_view selector, Arguments arguments) const {
    auto call = connection_->impl().prepare(selector, std::move(arguments), false);
    call.error = errorHandler_;
    connection_->impl().submit(std::move(call));
}

// The waiter is completed straight from whichever thread ends the call (the loop, or this thread
// through submit's failure path), not through the queue. This thread blocks until then.
Arguments RemoteProxy::callSynchronously(std::string_view selector, Arguments arguments) const {
    auto call = connection_->impl().prepare(selector, std::move(arguments), true);
    auto waiter = std::make_shared<detail::SyncWaiter>();
    call.waiter = waiter;
    connection_->impl().submit(std::move(call));
    return waiter->wait();
}

// ----- Connection -----

Connection::Impl::Impl(Role role, std::string serviceName, std::string busAddress)
    : role(role),
      serviceName(std::move(serviceName)),
      busAddress(std::move(busAddress)),
      queue("com.ostrel.XPC.connection." + this->serviceName) {}

// The held connect call is still set only if neither finishAccept nor endOnLoop has answered it.
Connection::Impl::~Impl() {
    if (connectCall != nullptr) sd_bus_message_unref(connectCall);
}

Connection::Connection(Passkey, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::connectToService(std::string serviceName, std::string busAddress) {
    auto connection = std::make_shared<Connection>(
        Passkey{}, std::make_unique<Impl>(Impl::Role::client, std::move(serviceName), std::move(busAddress)));
    // self is kept weak (it is read with lock()), so the Impl can reach its Connection without
    // keeping it alive.
    connection->impl_->self = connection;
    return connection;
}

void Connection::setExportedInterface(Interface interface) {
    std::lock_guard lock(impl_->mutex);
    // Stored as shared pointers to const so that readers can copy the pointer under the mutex and
    // use the interface without it, even if a later set replaces it.
    impl_->exportedInterface = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(impl_->mutex);
    impl_->exportedObject = std::move(object);
}

void Connection::setRemoteObjectInterface(Interface interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->remoteInterface = std::make_shared<const Interface>(std::move(interface));
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(RemoteProxy::ErrorHandler errorHandler) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->remoteInterface) return nullptr;
        // On the service side, an empty remote path means the client's connect call named no
        // object to call.
        if (impl_->role == Impl::Role::service && impl_->remotePath.empty()) return nullptr;
    }
    return std::make_shared<RemoteProxy>(shared_from_this(), std::move(errorHandler));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    // Once the connection is invalidated, its handler has already run or never will, so a new one
    // is not stored.
    if (!impl_->invalidated) impl_->invalidationHandler = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    // After either end, announce has cleared the interruption handler and will not run one, so
    // none is stored.
    if (!impl_->invalidated && !impl_->interrupted) impl_->interruptionHandler = std::move(handler);
}

void Connection::setConnectWaitHandler(std::chrono::milliseconds delay, std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    // The wait timer is armed only in a client's resume(), so settings made later or on a service
    // would never be used.
    if (impl_->role != Impl::Role::client || impl_->resumed) return;
    impl_->connectWaitDelay = delay;
    impl_->connectWaitHandler = std::move(handler);
}

const std::string& Connection::serviceName() const noexcept {
    return impl_->serviceName;
}

std::string Connection::peerName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peer;
}

std::string Connection::remoteObjectPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remotePath;
}

std::string Connection::localName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->localName;
}

std::string Connection::invalidationReason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endReason;
}

namespace {

// Passes the call on to the Impl that resume() registers as userdata with the client object.
int onClientObject(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<Connection::Impl*>(userdata)->onIncomingCall(message);
}

}  // namespace

// On a service, resume only releases the incoming calls held so far onto the queue, in arrival
// order. On a client, it connects to the bus, starts the loop and posts the connect call, followed
// by every call submitted before resume.
void Connection::resume() {
    auto& impl = *impl_;
    std::vector<detail::OutgoingCall> unsent;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.resumed) return;
        impl.resumed = true;
        if (impl.role == Impl::Role::service) {
            for (auto& work : impl.held) impl.queue.async(std::move(work));
            impl.held.clear();
            return;
        }
        if (impl.invalidated) return;
    }
    std::shared_ptr<detail::BusLoop> loop;
    try {
        loop = detail::BusLoop::connect(impl.busAddress, false);
    } catch (const platform::PlatformError& error) {
        // The reason is recorded before announcing, so invalidationReason() returns it by the time
        // the invalidation handler runs.
        impl.noteEndReason(xpcErrorDetail(error));
        {
            std::lock_guard lock(impl.mutex);
            // Taken out under the mutex and failed outside it, so that failing cannot run a waiter
            // or a queue task while the mutex is held.
            unsent.swap(impl.unsent);
        }
        for (auto& call : unsent) impl.fail(call, error);
        impl.announce(Impl::End::invalidated);
        return;
    }
    // The loop thread does not run yet, so this thread may still use the bus.
    sd_bus_add_object(loop->bus(), &impl.objectSlot, protocol::clientPath, onClientObject, &impl);
    auto self = shared_from_this();
    {
        // In place before the loop runs: the loop thread reads it from its first moment on.
        std::lock_guard lock(impl.mutex);
        impl.loop = loop;
        impl.localName = loop->uniqueName();
    }
    // The closure handed to start ends the connection as interrupted. It holds a strong reference
    // to the connection.
    loop->start([self] { self->impl_->endOnLoop(Impl::End::interrupted, false); });

    std::lock_guard lock(impl.mutex);
    // Invalidated meanwhile: the connection is never made (ending twice does no harm).
    if (impl.invalidated) {
        loop->post([self] { self->impl_->endOnLoop(Impl::End::invalidated, false); });
        return;
    }
    // beginConnect runs on the loop thread, and its phase check makes a second post do nothing.
    loop->post([self] { self->impl_->beginConnect(); });
    if (impl.connectWaitHandler) {
        std::weak_ptr<Connection> weak = self;
        // The timer holds only a weak reference, so a pending timer does not keep the connection
        // alive. connectWaitElapsed checks the state again when it fires; for example, a 500 ms
        // delay is converted to the queue clock's duration.
        impl.queue.asyncAfter(std::chrono::duration_cast<platform::SerialQueue::Clock::duration>(impl.connectWaitDelay),
                              [weak] {
                                  if (auto owner = weak.lock()) owner->impl().connectWaitElapsed();
                              });
    }
    // Posted under the lock, so calls made meanwhile on other threads queue up behind these.
    for (auto& call : impl.unsent) {
        // Each call is boxed so the closure captures only a pointer, and sendOnLoop moves the call
        // out of the box when it runs.
        auto box = std::make_shared<detail::OutgoingCall>(std::move(call));
        loop->post([self, box] { self->impl_->sendOnLoop(std::move(*box)); });
    }
    // Only moved-from entries remain, and clearing them keeps a second pass from posting them
    // again.
    impl.unsent.clear();
}

void Connection::invalidate() {
    auto& impl = *impl_;
    // Announcing first sets invalidated, so any later submit fails at once rather than queueing.
    impl.announce(Impl::End::invalidated);
    std::shared_ptr<detail::BusLoop> loop;
    std::vector<detail::OutgoingCall> unsent;
    {
        std::lock_guard lock(impl.mutex);
        loop = impl.loop;
        unsent.swap(impl.unsent);
    }
    // Calls that never reached a loop are failed here (before resume, or while resume is running).
    // Their error carries endReason, if one was recorded.
    for (auto& call : unsent) impl.fail(call, impl.endError(Impl::End::invalidated));
    if (loop) {
        auto self = shared_from_this();
        // notifyPeer is true only here. An explicit invalidation is the only end that sends the
        // invalidated message to the peer, and only a service sends it.
        loop->post([self] { self->impl_->endOnLoop(Impl::End::invalidated, true); });
    }
}

// ----- Calls out -----

detail::OutgoingCall Connection::Impl::prepare(std::string_view selector, Arguments arguments, bool withReply) {
    // The pointer is copied under the mutex, and the interface is used afterwards without the
    // mutex.
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex);
        interface = remoteInterface;
    }
    if (!interface) throw std::logic_error("the connection has no remote object interface");
    const auto* method = interface->method(selector);
    if (method == nullptr)
        throw std::invalid_argument("\"" + std::string(selector) + "\" is not a method of " + interface->name());
    // The two bad cases: send() on a method with a reply (withReply false, isOneWay false), or
    // call() on a one-way method (withReply true, isOneWay true). Both throw.
    if (method->isOneWay() == withReply)
        throw std::invalid_argument("\"" + std::string(selector) + "\" is " +
                                    (method->isOneWay() ? "a one-way method: use send()" : "a method with a reply"));
    detail::checkValues(arguments, method->arguments, interface->limits(), method->selector.c_str());
    detail::OutgoingCall call;
    call.member = Interface::memberName(method->selector);
    call.argumentTypes = method->arguments;
    // replyTypes stays empty for one-way methods. sendOnLoop tests it to decide whether to wait
    // for an answer.
    call.replyTypes = method->reply;
    call.limits = interface->limits();
    call.arguments = std::move(arguments);
    return call;
}

// Fails the call at once after an end. Before a client has a loop, it holds the call in unsent.
// Otherwise it posts the call to the loop.
void Connection::Impl::submit(detail::OutgoingCall call) {
    std::unique_lock lock(mutex);
    if (invalidated || interrupted) {
        // Interrupted but not invalidated gives the interruption error. Both, or invalidated
        // alone, give the invalidation error with its reason.
        const auto how = interrupted && !invalidated ? End::interrupted : End::invalidated;
        lock.unlock();
        fail(call, endError(how));
        return;
    }
    if (!loop) {
        unsent.push_back(std::move(call));
        return;
    }
    auto box = std::make_shared<detail::OutgoingCall>(std::move(call));
    auto owner = self.lock();
    // The call also fails if the Connection is already gone or the loop refuses the post. The lock
    // is released first so the failure runs outside the mutex.
    const bool posted = owner && loop->post([owner, box] { owner->impl().sendOnLoop(std::move(*box)); });
    lock.unlock();
    if (!posted) fail(*box, endError(End::invalidated));
}

// A waiter gets the error on this thread. Otherwise the error handler runs on the queue. With
// neither, the error is dropped.
void Connection::Impl::fail(detail::OutgoingCall& call, const platform::PlatformError& error) {
    if (call.waiter) {
        call.waiter->complete({}, std::make_exception_ptr(error));
        return;
    }
    if (call.error) queue.async([handler = std::move(call.error), error] { handler(error); });
}

// Mirrors fail: the waiter is completed directly, and a reply handler runs on the queue.
void Connection::Impl::succeed(detail::OutgoingCall& call, Arguments values) {
    if (call.waiter) {
        call.waiter->complete(std::move(values), nullptr);
        return;
    }
    if (call.reply)
        queue.async(
            [handler = std::move(call.reply), values = std::move(values)]() mutable { handler(std::move(values)); });
}

// An interruption is ignored after either end. An invalidation is ignored only after a previous
// invalidation, so an interrupted connection still runs its invalidation handler later. Both ends
// clear the connect wait handler so it cannot fire afterwards.
void Connection::Impl::announce(End how) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        if (how == End::interrupted) {
            if (interrupted || invalidated) return;
            interrupted = true;
            handler = std::move(interruptionHandler);
        } else {
            if (invalidated) return;
            invalidated = true;
            handler = std::move(invalidationHandler);
            interruptionHandler = nullptr;
        }
        interruptionHandler = nullptr;
        connectWaitHandler = nullptr;
    }
    // If the Connection is already destroyed, the handler is dropped unrun.
    auto owner = self.lock();
    if (!owner) return;
    // After the handler runs, the exported object is taken out of the connection. It is declared
    // before the lock guard, so it is destroyed after the mutex is unlocked.
    queue.async([owner, handler = std::move(handler)] {
        if (handler) handler();
        // The object and the handlers may hold the connection: let them go with it.
        std::shared_ptr<ExportedObject> object;
        std::lock_guard lock(owner->impl().mutex);
        object = std::move(owner->impl().exportedObject);
    });
}

void Connection::Impl::connectWaitElapsed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        // A known peer means the connect call was answered, so the wait is over. The handler is
        // moved out, so it runs at most once.
        if (!peer.empty() || invalidated || interrupted) return;
        handler = std::move(connectWaitHandler);
    }
    if (handler) handler();
}

void Connection::Impl::noteEndReason(std::string reason) {
    std::lock_guard lock(mutex);
    // The first reason wins. A bus error recorded in connectAnswered is not replaced by anything
    // noted later.
    if (endReason.empty()) endReason = std::move(reason);
}

platform::PlatformError Connection::Impl::endError(End how) const {
    // Interruption errors carry no reason. Invalidation errors carry endReason, which may be
    // empty.
    if (how == End::interrupted) return makeXPCError(XPCErrorCode::connectionInterrupted);
    std::lock_guard lock(mutex);
    return makeXPCError(XPCErrorCode::connectionInvalid, endReason);
}

// Runs on the loop. It sends the listener a connect call naming our object's path, or the
// no-object path when nothing is exported. If any step fails, r holds the negative errno and the
// connection ends as invalidated.
void Connection::Impl::beginConnect() {
    if (phase != Phase::idle) return;
    phase = Phase::connecting;
    bool exports = false;
    {
        std::lock_guard lock(mutex);
        exports = exportedObject != nullptr;
    }
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(loop->bus(), &message, serviceName.c_str(), protocol::listenerPath,
                                           protocol::listenerInterface, protocol::connectMember);
    if (r >= 0) r = sd_bus_message_append(message, "o", exports ? protocol::clientPath : protocol::noObjectPath);
    // No timeout: starting a service may take as long as it takes.
    auto answered = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        static_cast<Impl*>(userdata)->connectAnswered(reply);
        return 0;
    };
    // connectSlot is kept so that endOnLoop can cancel the outstanding call by unref'ing it.
    if (r >= 0) r = sd_bus_call_async(loop->bus(), &connectSlot, message, answered, this, UINT64_MAX);
    sd_bus_message_unref(message);
    if (r < 0) {
        const std::string reason = "cannot send the connect call: " + std::string(std::strerror(-r));
        connectionLog().log(platform::logging::LogType::error, "cannot connect to \"" + serviceName + "\": " + reason);
        noteEndReason(reason);
        endOnLoop(End::invalidated, false);
    }
}

void Connection::Impl::connectAnswered(sd_bus_message* reply) {
    // The slot is released before the phase check. If the connection ended meanwhile, the answer
    // is ignored.
    connectSlot = sd_bus_slot_unref(connectSlot);
    if (phase != Phase::connecting) return;
    const char* endpoint = nullptr;
    int exports = 0;
    const char* sender = sd_bus_message_get_sender(reply);
    if (sd_bus_message_is_method_error(reply, nullptr) || sender == nullptr ||
        sd_bus_message_read(reply, "ob", &endpoint, &exports) < 0) {
        // The bus's answer says why (no service file names the service, its program could not be
        // started, ...): the caller's errors carry it, so that a person can act on it.
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        std::string reason = "a malformed answer to the connect call";
        if (error && error->name)
            reason = std::string(error->name) + (error->message ? ": " + std::string(error->message) : std::string());
        connectionLog().log(platform::logging::LogType::info,
                            "connection to \"" + serviceName + "\" failed: " + reason);
        noteEndReason(reason);
        endOnLoop(End::invalidated, false);
        return;
    }
    phase = Phase::open;
    // The loop copies serve loop-side code without locking, and the mutex copies serve the public
    // getters.
    loopPeer = sender;
    loopRemotePath = exports ? endpoint : "";
    {
        std::lock_guard lock(mutex);
        peer = loopPeer;
        remotePath = endpoint;
    }
    std::weak_ptr<Connection> weak = self;
    // A weak reference, so watching the peer does not keep the connection alive. The peer leaving
    // ends the connection as interrupted.
    loop->watchPeer(loopPeer, [weak] {
        if (auto owner = weak.lock()) owner->impl().endOnLoop(End::interrupted, false);
    });
    // Calls that sendOnLoop held while connecting are now sent, in their original order.
    auto waiting = std::move(outbox);
    outbox.clear();
    for (auto& call : waiting) sendOnLoop(std::move(call));
}

// Service side: answers the held connect call. A refusal, or a phase other than connecting, gets
// an error reply, but only a connection still connecting is ended. Acceptance replies "ob" (our
// object path and whether we export), the shape that connectAnswered reads.
void Connection::Impl::finishAccept(bool accepted) {
    sd_bus_message* call = connectCall;
    connectCall = nullptr;
    if (phase != Phase::connecting || !accepted) {
        if (call != nullptr) replyError(call, protocol::connectionRefusedError, "the service refused the connection");
        sd_bus_message_unref(call);
        if (phase == Phase::connecting) endOnLoop(End::invalidated, false);
        return;
    }
    phase = Phase::open;
    bool exports = false;
    {
        std::lock_guard lock(mutex);
        exports = exportedObject != nullptr;
    }
    sd_bus_reply_method_return(call, "ob", localPath.c_str(), exports ? 1 : 0);
    sd_bus_message_unref(call);
    auto waiting = std::move(outbox);
    outbox.clear();
    for (auto& waitingCall : waiting) sendOnLoop(std::move(waitingCall));
}

void Connection::Impl::sendOnLoop(detail::OutgoingCall call) {
    // Calls that arrive before the connection opens wait in outbox, and beginConnect's answer or
    // finishAccept sends them.
    if (phase == Phase::idle || phase == Phase::connecting) {
        outbox.push_back(std::move(call));
        return;
    }
    if (phase == Phase::closed) {
        fail(call, endError(endedHow));
        return;
    }
    // An empty remote path means the peer named no object, so nothing can be called.
    if (loopRemotePath.empty()) {
        fail(call, makeXPCError(XPCErrorCode::replyInvalid, "the peer exports no object"));
        return;
    }
    sd_bus* bus = loop->bus();
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus, &message, loopPeer.c_str(), loopRemotePath.c_str(),
                                           protocol::objectInterface, call.member.c_str());
    if (r >= 0) r = detail::appendValues(message, call.arguments, call.argumentTypes);
    // One-way calls are sent with no reply expected and are not tracked. Only a send failure is
    // reported.
    if (r >= 0 && !call.replyTypes) {
        r = sd_bus_message_set_expect_reply(message, 0);
        if (r >= 0) r = sd_bus_send(bus, message, nullptr);
        sd_bus_message_unref(message);
        if (r < 0) fail(call, makeXPCError(XPCErrorCode::connectionInvalid, std::strerror(-r)));
        return;
    }
    // The entry lives on the heap so its address, the callback's userdata, stays fixed while the
    // map changes. The id lets callAnswered ignore an answer whose entry is already gone.
    auto entry = std::make_unique<Pending>();
    entry->impl = this;
    entry->id = nextCall++;
    entry->call = std::move(call);
    auto answered = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        auto* pendingCall = static_cast<Pending*>(userdata);
        pendingCall->impl->callAnswered(pendingCall->id, reply);
        return 0;
    };
    // No timeout: a reply may come minutes later; the connection's end fails the call instead.
    if (r >= 0) r = sd_bus_call_async(bus, &entry->slot, message, answered, entry.get(), UINT64_MAX);
    sd_bus_message_unref(message);
    // On this path the entry is not stored, so it is freed on return and has no slot.
    if (r < 0) {
        fail(entry->call, makeXPCError(XPCErrorCode::connectionInvalid, std::strerror(-r)));
        return;
    }
    pending.emplace(entry->id, std::move(entry));
}

void Connection::Impl::callAnswered(std::uint64_t id, sd_bus_message* reply) {
    // The entry is removed and its slot released before the call is resolved, so each call is
    // resolved once.
    auto found = pending.find(id);
    if (found == pending.end()) return;
    auto entry = std::move(found->second);
    pending.erase(found);
    sd_bus_slot_unref(entry->slot);
    auto& call = entry->call;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        const std::string name = error && error->name ? error->name : "";
        const std::string text = name + ": " + (error && error->message ? error->message : "");
        // The bus answers for a peer that left without replying.
        if (name == protocol::noReplyError || name == protocol::disconnectedError)
            fail(call, makeXPCError(XPCErrorCode::connectionInterrupted, text));
        else
            fail(call, makeXPCError(XPCErrorCode::replyInvalid, text));
        return;
    }
    Arguments values;
    // A non-empty failure means the reply did not match the declared types or limits.
    if (auto failure = detail::readValues(reply, *call.replyTypes, call.limits, values)) {
        fail(call, makeXPCError(XPCErrorCode::replyInvalid, failure->message));
        return;
    }
    succeed(call, std::move(values));
}

// ----- Calls in -----

int Connection::Impl::onIncomingCall(sd_bus_message* message) {
    // Returning 0 leaves the message to sd-bus. Only the peer recorded for this connection may
    // call, and others get an access-denied reply.
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || loopPeer.empty() || loopPeer != sender)
        return replyError(message, protocol::accessDeniedError, "only the connection's peer may call this object");
    const char* interfaceName = sd_bus_message_get_interface(message);
    const char* member = sd_bus_message_get_member(message);
    if (interfaceName == nullptr || member == nullptr) return 0;
    if (std::strcmp(interfaceName, protocol::controlInterface) == 0) {
        // Only a client handles the control interface's invalidated message, which a service sends
        // from endOnLoop, and it then ends as invalidated.
        if (role != Role::client || std::strcmp(member, protocol::invalidatedMember) != 0) return 0;
        if (sd_bus_message_get_expect_reply(message)) sd_bus_reply_method_return(message, nullptr);
        endOnLoop(End::invalidated, false);
        return 1;
    }
    if (std::strcmp(interfaceName, protocol::objectInterface) != 0) return 0;
    // Calls before the connection opens, or after it closes, are refused.
    if (phase != Phase::open) return replyError(message, protocol::unknownObjectError, "the connection is not open");

    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex);
        interface = exportedInterface;
    }
    if (!interface) return replyError(message, protocol::unknownMethodError, "this connection exports nothing");
    const auto* method = interface->methodForMember(member);
    if (method == nullptr)
        return replyError(message, protocol::unknownMethodError,
                          "\"" + std::string(member) + "\" is not a method of " + interface->name());
    Arguments arguments;
    if (auto failure = detail::readValues(message, method->arguments, interface->limits(), arguments))
        return replyError(message, failure->errorName, failure->message);

    ReplyBlock reply;
    const bool expectsReply = sd_bus_message_get_expect_reply(message) > 0;
    if (method->isOneWay()) {
        // A caller that waits for an answer to a one-way method gets an empty one rather than none.
        if (expectsReply) sd_bus_reply_method_return(message, nullptr);
    } else {
        // The reply state shares the loop, the reply types and the limits with the ReplyBlock that
        // the exported object receives.
        auto state = std::make_shared<detail::ReplyState>();
        state->loop = loop;
        state->types = *method->reply;
        state->limits = interface->limits();
        // The method return is made now so that the call, and the descriptors it carries, can go at once.
        sd_bus_message* methodReturn = nullptr;
        // The loop keeps the prepared return under this Impl until the block sends it, a dropped
        // block releases it, or endOnLoop drops all of this Impl's returns. Without one, the token
        // is left unset and nothing is sent later.
        if (expectsReply && sd_bus_message_new_method_return(message, &methodReturn) >= 0)
            state->token = loop->keep(methodReturn, this);
        reply = ReplyBlock(std::move(state));
    }

    auto owner = self.lock();
    if (!owner) return 1;
    // The invocation holds the connection, so it stays alive until the call is delivered.
    auto work = [owner, invocation = Invocation{method->selector, std::move(arguments), std::move(reply),
                                                owner}]() mutable { owner->impl().deliver(std::move(invocation)); };
    std::lock_guard lock(mutex);
    // Before resume, incoming work is held and resume() queues it in arrival order.
    if (resumed)
        queue.async(std::move(work));
    else
        held.emplace_back(std::move(work));
    return 1;
}

// Runs on the queue. If the exported object was already released, the invocation is dropped, and
// its reply block's destructor releases any kept return.
void Connection::Impl::deliver(Invocation invocation) {
    std::shared_ptr<ExportedObject> object;
    {
        std::lock_guard lock(mutex);
        object = exportedObject;
    }
    if (!object) return;
    const std::string selector = invocation.selector;
    // Exceptions thrown by the exported object are logged rather than propagated, so the queue
    // goes on.
    try {
        object->invoke(std::move(invocation));
    } catch (const std::exception& error) {
        connectionLog().log(platform::logging::LogType::error,
                            "\"" + selector + "\" on a connection to \"" + serviceName + "\" failed: " + error.what());
    }
}

// ----- The end -----

void Connection::Impl::endOnLoop(End how, bool notifyPeer) {
    // Runs at most once. A held connect call is refused, kept replies are dropped, and both slots
    // are released. Every pending and waiting call fails with one error, the peer is told if
    // asked, and then the end is announced.
    if (phase == Phase::closed) return;
    const bool wasOpen = phase == Phase::open;
    phase = Phase::closed;
    endedHow = how;
    if (connectCall != nullptr) {
        replyError(connectCall, protocol::connectionRefusedError, "the service is no longer accepting");
        connectCall = sd_bus_message_unref(connectCall);
    }
    loop->dropAllKept(this);
    connectSlot = sd_bus_slot_unref(connectSlot);
    objectSlot = sd_bus_slot_unref(objectSlot);
    // This is read after endedHow is set, and invalidation errors take the reason recorded so far.
    const auto error = endError(how);
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [id, entry] : calls) {
        // Each slot is released so its callback cannot run for an entry freed here.
        sd_bus_slot_unref(entry->slot);
        fail(entry->call, error);
    }
    auto waiting = std::move(outbox);
    outbox.clear();
    for (auto& call : waiting) fail(call, error);
    // Only an open service connection tells its client, through the control interface that the
    // client's onIncomingCall handles.
    if (role == Role::service && notifyPeer && wasOpen) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(loop->bus(), &message, loopPeer.c_str(), protocol::clientPath,
                                           protocol::controlInterface, protocol::invalidatedMember) >= 0 &&
            sd_bus_message_set_expect_reply(message, 0) >= 0)
            sd_bus_send(loop->bus(), message, nullptr);
        sd_bus_message_unref(message);
    }
    announce(how);
    // The listener's table may hold the last reference: keep this alive to the end of the call.
    auto owner = self.lock();
    // onClosed is moved out so that it runs once. Only a client closes its loop.
    if (auto closed = std::move(onClosed)) closed();
    if (role == Role::client) loop->close();
}

}  // namespace xpc
