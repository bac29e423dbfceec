// The service program itself, reached through a private bus that starts it from its D-Bus service
// file, as a client application reaches it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto hangGuard = 60s;
// How long a request is given to be answered before it counts as dropped. A dropped request sends
// nothing at all, so only its silence can be observed.
constexpr auto silence = 300ms;

// Answers and errors that arrive on a client connection.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<xpc::Arguments> replies;
    int errors = 0;
    int invalidations = 0;

    void add(xpc::Arguments reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
        changed.notify_all();
    }
    template <typename Ready>
    bool waitFor(Ready ready, std::chrono::milliseconds limit = hangGuard) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
};

class Client {
public:
    explicit Client(const std::string& address) {
        connection = xpc::Connection::connectToService(std::string(serviceName), address);
        connection->setRemoteObjectInterface(serviceInterface());
        connection->setExportedInterface(progressInterface());
        connection->setExportedObject(std::make_shared<xpc::ExportedMethods>());
        connection->setInvalidationHandler([inbox = inbox] {
            std::lock_guard lock(inbox->mutex);
            ++inbox->invalidations;
            inbox->changed.notify_all();
        });
        connection->resume();
        proxy = connection->remoteObjectProxyWithErrorHandler([inbox = inbox](const platform::PlatformError&) {
            std::lock_guard lock(inbox->mutex);
            ++inbox->errors;
            inbox->changed.notify_all();
        });
    }
    ~Client() { connection->invalidate(); }

    void ask(std::string_view selector, xpc::Arguments arguments = {}) {
        proxy->call(selector, std::move(arguments),
                    [inbox = inbox](xpc::Arguments reply) { inbox->add(std::move(reply)); });
    }
    // Waits for the n-th reply (1-based).
    xpc::Arguments reply(std::size_t n = 1) {
        EXPECT_TRUE(inbox->waitFor([&] { return inbox->replies.size() >= n; })) << "no reply";
        std::lock_guard lock(inbox->mutex);
        return inbox->replies.size() >= n ? inbox->replies[n - 1] : xpc::Arguments{};
    }
    std::size_t repliesAfterSilence() {
        inbox->waitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(silence));
        std::lock_guard lock(inbox->mutex);
        return inbox->replies.size();
    }

    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;
};

class SpeechService : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::path(::testing::TempDir()) / ("speech-service-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(scratch_ / "data");
        fs::create_directories(scratch_ / "tmp");
    }
    void TearDown() override {
        bus_.reset();
        fs::remove_all(scratch_);
    }

    const std::string& busAddress() {
        if (!bus_)
            bus_ = std::make_unique<dbustest::PrivateBus>(
                std::vector<fs::path>{HALVANE_SPEECH_SERVICE_DIR},
                std::map<std::string, std::string>{{"XDG_DATA_HOME", (scratch_ / "data").string()},
                                                   {"TMPDIR", (scratch_ / "tmp").string()},
                                                   {"REGISTRY_URL", "http://127.0.0.1:9"}});
        return bus_->address();
    }

    fs::path models() const { return scratch_ / "data" / "HalvaneSpeech" / "Models"; }

    fs::path scratch_;
    std::unique_ptr<dbustest::PrivateBus> bus_;
};

TEST_F(SpeechService, StartsByNameAndAnswersStatusOncePerConnection) {
    Client client(busAddress());
    client.ask(Selector::status);
    client.ask(Selector::status);
    const auto first = client.reply();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].boolean()) << "nothing installed";
    EXPECT_EQ(client.repliesAfterSilence(), 1u) << "the second request on one connection is never answered";

    Client second(busAddress());
    second.ask(Selector::status);
    EXPECT_FALSE(second.reply()[0].boolean()) << "each connection has an endpoint of its own";
}

TEST_F(SpeechService, CancelBeforeAnyRequestLeavesTheConnectionSilent) {
    Client client(busAddress());
    client.proxy->send(Selector::cancel, {});
    client.ask(Selector::warmModels);
    EXPECT_EQ(client.repliesAfterSilence(), 0u);
}

TEST_F(SpeechService, WarmUpFailsWithoutModels) {
    Client client(busAddress());
    client.ask(Selector::warmModels);
    const auto reply = client.reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::optional<std::string>("offline-model-warm-failed"));
}

TEST_F(SpeechService, WarmUpLoadsInstalledModelsAndStatusSeesThem) {
    testing::installPlaceholderModels(models());
    Client warm(busAddress());
    warm.ask(Selector::warmModels);
    const auto reply = warm.reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::nullopt) << "the recogniser loads from the installed release";

    Client status(busAddress());
    status.ask(Selector::status);
    EXPECT_TRUE(status.reply()[0].boolean());
}

TEST_F(SpeechService, RefusesCallsFromAnyoneButTheConnectionsClient) {
    Client client(busAddress());
    client.ask(Selector::status);
    client.reply();  // the connection is set up and its endpoint known
    const auto service = client.connection->peerName();
    const auto endpoint = client.connection->remoteObjectPath();
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(endpoint.empty());

    sd_bus* foreign = nullptr;
    ASSERT_GE(sd_bus_new(&foreign), 0);
    sd_bus_set_address(foreign, busAddress().c_str());
    sd_bus_set_bus_client(foreign, 1);
    ASSERT_GE(sd_bus_start(foreign), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    const int result = sd_bus_call_method(foreign, service.c_str(), endpoint.c_str(), "com.ostrel.XPC.Object",
                                          "statusWithReply_", &error, &answer, "");
    EXPECT_LT(result, 0);
    EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.AccessDenied");
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
    sd_bus_flush_close_unref(foreign);
}

TEST_F(SpeechService, ExitsWithStatusZeroAfterTheLastConnection) {
    // A bus without service files: the test starts the service itself, as its parent.
    dbustest::PrivateBus bus({}, {});
    // Everything the child needs is prepared before the fork: after it, only exec may run.
    std::vector<std::string> environment{"DBUS_STARTER_ADDRESS=" + bus.address(),
                                         "XDG_DATA_HOME=" + (scratch_ / "data").string(),
                                         "TMPDIR=" + (scratch_ / "tmp").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = HALVANE_SPEECH_PROGRAM;
    char* argv[] = {program, nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    std::optional<int> status;
    {
        // The name is owned once the service is up; until then a connection is refused.
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            try {
                Client first(bus.address());
                first.ask(Selector::status);
                first.inbox->waitFor([&] { return !first.inbox->replies.empty() || first.inbox->errors > 0; });
                if (first.inbox->replies.empty()) throw std::runtime_error("not up yet");
                answered = true;
                Client second(bus.address());
                second.ask(Selector::status);
                second.reply();
                first.connection->invalidate();
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "one connection is still open";
            } catch (const std::exception&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(answered);
    }
    // Both connections are closed now; wait (bounded) for the process to end.
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            status = raw;
        else
            std::this_thread::sleep_for(10ms);
    }
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(status) << "the service did not exit";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace halvane::speech
