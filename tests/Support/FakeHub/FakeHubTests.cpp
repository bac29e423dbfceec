// The fake hub across a reset: one hub serves a whole test program, so what a test's requests see and
// what they count must not leak into the next test's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/FakeHub/FakeHub.hpp"

namespace {

using namespace std::chrono_literals;
using fakehub::Answer;
using fakehub::FakeHub;

// A bound on waits that should end at once, so that a broken hub fails the test instead of hanging it.
constexpr auto waitGuard = 60s;

const std::string kRepo = "Org/repo";
const std::string kFile = "config.json";

fakehub::HubRepository repository(const std::string& content) {
    fakehub::HubRepository repo(kRepo);
    repo.addFile(kFile, content, false);
    return repo;
}

std::string path() {
    return FakeHub::resolvePath(kRepo, kFile);
}

struct Reply {
    int status = 0;  // 0: no answer (the connection failed or was closed)
    std::string body;
};

Reply get(httplib::Client& client) {
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(waitGuard).count());
    auto result = client.Get(path().c_str());
    if (!result) return {};
    return {result->status, result->body};
}

Reply get(const FakeHub& hub) {
    httplib::Client client("127.0.0.1", hub.port());
    return get(client);
}

// Clients of the previous test, let go and joined however the test ends.
struct PreviousTest {
    FakeHub& hub;
    std::vector<std::thread> clients;
    std::vector<Reply> replies;

    PreviousTest(FakeHub& hub, std::size_t requests) : hub(hub), replies(requests) {
        hub.holdDoor();
        for (std::size_t i = 0; i < requests; ++i) clients.emplace_back([this, i] { replies[i] = get(this->hub); });
    }
    void finish() {
        hub.openDoor();
        for (auto& c : clients)
            if (c.joinable()) c.join();
    }
    ~PreviousTest() { finish(); }
};

// The next test's script for the path, and what its own request of the path is answered with.
struct Script {
    const char* name;
    std::function<void(FakeHub&, int& asked)> setUp;
    std::string answer;
};

const std::vector<Script>& scripts() {
    static const std::vector<Script> all = {
        {"the repository alone", [](FakeHub&, int&) {}, "next test's file"},
        {"a queued answer",
         [](FakeHub& hub, int&) { hub.enqueue(path(), Answer::withStatus(200, {}, "next test's queued answer")); },
         "next test's queued answer"},
        {"a dynamic answer",
         [](FakeHub& hub, int& asked) {
             hub.setDynamicAnswer(path(), [&asked](const std::string&) {
                 ++asked;
                 return std::optional<Answer>(Answer::withStatus(200, {}, "next test's dynamic answer"));
             });
         },
         "next test's dynamic answer"},
    };
    return all;
}

// The server had read the previous test's request but not begun on it when the next test reset the
// hub; letting it go on then must neither hand it the next test's answer nor count it there.
TEST(FakeHubReset, ARequestReadBeforeAResetIsRefusedAndLeavesTheNextTestsAnswersAndCounts) {
    for (const auto& script : scripts()) {
        SCOPED_TRACE(script.name);
        int asked = 0;
        FakeHub hub;
        hub.addRepository(repository("previous test's file"));
        {
            PreviousTest previous(hub, 1);
            ASSERT_TRUE(hub.waitAtDoor(1, waitGuard));

            hub.reset();
            hub.addRepository(repository("next test's file"));
            script.setUp(hub, asked);
            previous.finish();

            EXPECT_EQ(previous.replies[0].status, 421) << "answered: " << previous.replies[0].body;
            EXPECT_TRUE(hub.requests().empty());
            EXPECT_EQ(asked, 0);
        }
        const Reply own = get(hub);
        EXPECT_EQ(own.status, 200);
        EXPECT_EQ(own.body, script.answer);
        EXPECT_EQ(hub.requests().size(), 1u);
        EXPECT_EQ(asked, script.name == std::string("a dynamic answer") ? 1 : 0);
    }
}

// A connection the server has not taken up yet (every place busy) when the hub is reset: its request
// was sent in the previous test, and it goes unanswered instead of being served in the next one.
TEST(FakeHubReset, AConnectionStillQueuedAtAResetIsClosedUnanswered) {
    FakeHub hub;
    hub.addRepository(repository("previous test's file"));
    PreviousTest previous(hub, FakeHub::connectionsAtOnce);
    ASSERT_TRUE(hub.waitAtDoor(FakeHub::connectionsAtOnce, waitGuard)) << "every place of the server is taken";

    // Sent whole before the reset: connect and send return once the kernel holds the request.
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(queued, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{queued};
    const timeval guard{std::chrono::duration_cast<std::chrono::seconds>(waitGuard).count(), 0};
    ASSERT_EQ(::setsockopt(queued, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(hub.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(queued, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(queued, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    hub.reset();
    hub.addRepository(repository("next test's file"));
    hub.enqueue(path(), Answer::withStatus(200, {}, "next test's queued answer"));
    previous.finish();

    std::string answered;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(queued, buffer, sizeof buffer, 0)) > 0;) answered.append(buffer, n);
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), std::string::npos) << answered;
    EXPECT_EQ(answered.find("next test's"), std::string::npos) << answered;
    EXPECT_TRUE(hub.requests().empty());
    for (const auto& reply : previous.replies) EXPECT_EQ(reply.status, 421) << "answered: " << reply.body;

    const Reply own = get(hub);
    EXPECT_EQ(own.body, "next test's queued answer");
    EXPECT_EQ(hub.requests().size(), 1u);
}

// A client that keeps its connection open between requests (as the hub's clients' sessions do) is still
// served after a reset, and its request counts in the test that sent it.
TEST(FakeHubReset, AClientThatKeepsItsConnectionIsServedAfterAReset) {
    FakeHub hub;
    hub.addRepository(repository("previous test's file"));
    httplib::Client client("127.0.0.1", hub.port());
    client.set_keep_alive(true);
    EXPECT_EQ(get(client).body, "previous test's file");

    hub.reset();
    hub.addRepository(repository("next test's file"));
    const Reply own = get(client);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "next test's file");
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, path());
}

}  // namespace
