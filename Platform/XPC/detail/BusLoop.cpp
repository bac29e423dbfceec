#include "Platform/XPC/detail/BusLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "Platform/XPC/XPCError.hpp"
#include "Platform/XPC/detail/Codec.hpp"

namespace xpc::detail {

namespace {

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// sd-bus's "no timeout" for a method call.
constexpr std::uint64_t noTimeout = UINT64_MAX;

[[noreturn]] void failWith(sd_bus* bus, const std::string& reason) {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    throw makeXPCError(XPCErrorCode::connectionInvalid, reason);
}

[[noreturn]] void fail(sd_bus* bus, const std::string& what, int r) {
    failWith(bus, what + ": " + std::strerror(r < 0 ? -r : r));
}

// The transports sd-bus connects through (those sd_bus_set_address(3) of Debian 12's libsystemd lists).
constexpr std::string_view busTransports[] = {"unix", "tcp", "unixexec", "x-machine-unix"};

// What makes `text` no D-Bus address, or nothing when it is one in shape: entries separated by ";",
// each a transport sd-bus speaks, ":" and key=value pairs separated by ",". sd-bus skips an entry it
// cannot parse or whose transport it does not know, and then reports only that nothing accepted the
// connection ("Connection refused"), which for a mistyped address names the wrong fault. Whether the
// values make sense is left to sd-bus.
std::optional<std::string> addressProblem(std::string_view text) {
    const std::string expected = "expected transport:key=value,..., such as unix:path=/run/user/1000/bus";
    bool anyEntry = false;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const std::size_t colon = entry.find(':');
        if (colon == 0 || colon == std::string_view::npos) return expected;
        anyEntry = true;
        const std::string_view transport = entry.substr(0, colon);
        if (std::find(std::begin(busTransports), std::end(busTransports), transport) == std::end(busTransports)) {
            std::string known;
            for (const auto name : busTransports) known += (known.empty() ? "" : ", ") + std::string(name);
            return "\"" + std::string(transport) + "\" is no transport the bus speaks (it speaks " + known + ")";
        }
        const std::string_view pairs = entry.substr(colon + 1);
        for (std::size_t at = 0; at < pairs.size();) {
            const std::size_t comma = std::min(pairs.find(',', at), pairs.size());
            const std::string_view pair = pairs.substr(at, comma - at);
            at = comma + 1;
            if (!pair.empty() && (pair.find('=') == std::string_view::npos || pair.front() == '=')) return expected;
        }
    }
    if (!anyEntry) return expected;
    return std::nullopt;
}

std::string notABusAddress(const std::string& text, const std::string& problem) {
    return "not a D-Bus address: \"" + text + "\": " + problem;
}

// Why the session bus could not be reached, naming the place sd-bus looked for it (its address in
// the environment, else the socket in the user's runtime folder): a program started without a
// session, by hand or from a container, learns which variable it lacks.
std::string sessionBusProblem(int r) {
    const std::string reason = std::strerror(r < 0 ? -r : r);
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        if (const auto problem = addressProblem(address))
            return "DBUS_SESSION_BUS_ADDRESS is " + notABusAddress(address, *problem);
        return "cannot connect to the session bus at \"" + std::string(address) +
               "\" (DBUS_SESSION_BUS_ADDRESS): " + reason;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        return "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and \"" + std::string(runtime) +
               "/bus\" cannot be reached: " + reason;
    if (r == -ENOMEDIUM) return "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
    return "cannot connect to the session bus: " + reason;
}

}  // namespace

std::shared_ptr<BusLoop> BusLoop::connect(const std::string& address, bool starterBus) {
    std::string chosen = address;
    if (chosen.empty() && starterBus)
        if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS")) chosen = starter;
    sd_bus* bus = nullptr;
    int r = 0;
    // The bus's own calls (Hello, the name request, match rules, the checks that a peer is still there)
    // wait for their answer however long a loaded bus takes, like every call of this layer. With
    // sd-bus's default timeout (25 s, or $SYSTEMD_BUS_TIMEOUT) a late answer failed them: a late match
    // rule closed the whole bus connection, and a late check read as "the peer left", so a call the
    // service had accepted was never answered.
    if (!chosen.empty()) {
        if (const auto problem = addressProblem(chosen)) failWith(nullptr, notABusAddress(chosen, *problem));
        r = sd_bus_new(&bus);
        if (r < 0) fail(nullptr, "cannot create a bus connection", r);
        if ((r = sd_bus_set_address(bus, chosen.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
            (r = sd_bus_negotiate_fds(bus, 1)) < 0 || (r = sd_bus_set_method_call_timeout(bus, noTimeout)) < 0 ||
            (r = sd_bus_start(bus)) < 0)
            fail(bus, "cannot connect to the message bus at \"" + chosen + "\"", r);
    } else if ((r = sd_bus_open_user(&bus)) < 0) {
        failWith(bus, sessionBusProblem(r));
    } else if ((r = sd_bus_set_method_call_timeout(bus, noTimeout)) < 0) {
        // (The session bus's Hello is already on its way when the setting is made.)
        fail(bus, "cannot connect to the session bus", r);
    }
    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(bus, &unique)) < 0) fail(bus, "the message bus did not accept us", r);
    if (sd_bus_can_send(bus, 'h') <= 0) fail(bus, "the message bus cannot carry file descriptors", EPROTO);

    auto loop = std::shared_ptr<BusLoop>(new BusLoop());
    loop->uniqueName_ = unique;
    loop->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wakeFd_ < 0) fail(bus, "cannot create an event descriptor", errno);
    loop->bus_ = bus;
    return loop;
}

BusLoop::~BusLoop() {
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            // The loop thread released the last reference on its way out.
            thread_.detach();
        } else {
            close();
            thread_.join();
        }
    }
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void BusLoop::start(std::function<void()> onDisconnect) {
    onDisconnect_ = std::move(onDisconnect);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_ = thread_.get_id();
}

bool BusLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    return true;
}

void BusLoop::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void BusLoop::wait() {
    std::lock_guard lock(waitMutex_);
    if (thread_.joinable() && !onLoopThread()) thread_.join();
}

bool BusLoop::onLoopThread() const noexcept {
    return std::this_thread::get_id() == threadId_;
}

bool BusLoop::runPosted() {
    std::vector<std::function<void()>> work;
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
        closing = closing_;
    }
    for (auto& item : work) item();
    return closing;
}

void BusLoop::run() {
    bool connected = true;
    for (;;) {
        if (runPosted()) break;
        if (connected) {
            int r = 0;
            while ((r = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (r < 0) {
                connected = false;
                if (auto lost = std::move(onDisconnect_)) lost();
                continue;
            }
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        int timeout = -1;
        if (connected) {
            const int events = sd_bus_get_events(bus_);
            fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? 0 : events), 0};
            count = 2;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                const auto now = monotonicMicroseconds();
                timeout =
                    until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000));
            }
        }
        if (::poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof value);
        }
    }
    for (auto& [token, kept] : kept_) sd_bus_message_unref(kept.message);
    kept_.clear();
    for (auto& [name, watch] : watches_) {
        sd_bus_slot_unref(watch->match);
        sd_bus_slot_unref(watch->check);
    }
    watches_.clear();
    if (connected) sd_bus_flush(bus_);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    onDisconnect_ = nullptr;
}

std::uint64_t BusLoop::keep(sd_bus_message* methodReturn, const void* owner) {
    const auto token = nextToken_++;
    kept_.emplace(token, Kept{methodReturn, owner});
    return token;
}

void BusLoop::sendKept(std::uint64_t token, const Arguments& values, const std::vector<ArgumentType>& types) {
    auto found = kept_.find(token);
    if (found == kept_.end()) return;
    sd_bus_message* message = found->second.message;
    kept_.erase(found);
    if (appendValues(message, values, types) >= 0) sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
}

void BusLoop::dropKept(std::uint64_t token) {
    auto found = kept_.find(token);
    if (found == kept_.end()) return;
    sd_bus_message_unref(found->second.message);
    kept_.erase(found);
}

void BusLoop::dropAllKept(const void* owner) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.owner == owner) {
            sd_bus_message_unref(it->second.message);
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* loop = static_cast<BusLoop*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && name != nullptr &&
        newOwner != nullptr && newOwner[0] == '\0')
        loop->peerLeft(name);
    return 0;
}

}  // namespace

void BusLoop::watchPeer(const std::string& uniqueName, std::function<void()> vanished) {
    auto& watch = watches_[uniqueName];
    if (watch) {
        watch->callbacks.push_back(std::move(vanished));
        return;
    }
    watch = std::make_unique<Watch>();
    watch->loop = this;
    watch->name = uniqueName;
    watch->callbacks.push_back(std::move(vanished));
    // Unique names come from the bus daemon and never hold quotes, but a rule is text: check anyway.
    const bool plain = uniqueName.find_first_of("',\\") == std::string::npos;
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        uniqueName + "'";
    if (!plain || sd_bus_add_match_async(bus_, &watch->match, rule.c_str(), onNameOwnerChanged, nullptr, this) < 0) {
        peerLeft(uniqueName);
        return;
    }
    // The bus daemon handles our messages in order, so once the match is in place this answer tells
    // whether the peer left before it was.
    Watch* raw = watch.get();
    auto onOwner = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        auto* watched = static_cast<Watch*>(userdata);
        if (sd_bus_message_is_method_error(reply, nullptr)) watched->loop->peerLeft(watched->name);
        return 0;
    };
    if (sd_bus_call_method_async(bus_, &raw->check, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", onOwner, raw, "s", uniqueName.c_str()) < 0)
        peerLeft(uniqueName);
}

void BusLoop::peerLeft(const std::string& uniqueName) {
    auto found = watches_.find(uniqueName);
    if (found == watches_.end()) return;
    auto watch = std::move(found->second);
    watches_.erase(found);
    sd_bus_slot_unref(watch->match);
    sd_bus_slot_unref(watch->check);
    for (auto& callback : watch->callbacks) callback();
}

}  // namespace xpc::detail
