/*
 * Runs a throwaway nginx for one test and tears it down. The constructor makes a private prefix
 * folder with mkdtemp, then tries up to five free loopback ports. Each attempt in start rewrites
 * nginx.conf under that prefix, starts nginx through startProcess, and polls until the port
 * accepts a connection, the child exits, or ten seconds pass. stop sends SIGTERM, waits about five
 * seconds (500 polls of 10 ms) and then SIGKILLs. pid_ is -1 whenever no child is held, which
 * turns stop into a no-op, so the destructor can call it unconditionally before removing the
 * prefix.
 */
#include "tests/Support/Nginx/NginxServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace nginxtest {

namespace {

// Binding port 0 lets the kernel pick an unused port, which getsockname reads back before the
// socket closes; the port is only known to be free at that moment, hence the constructor's
// retries.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True when a TCP connect to the loopback port succeeds; start takes that as nginx listening.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Returns the first of three fixed install paths this process may execute, or an empty path when
// none is.
std::filesystem::path NginxServer::executable() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// The root is made absolute because it is written verbatim into nginx.conf, where a relative path
// would not be resolved against the test's working directory.
NginxServer::NginxServer(std::filesystem::path root) : root_(std::filesystem::absolute(root)) {
    if (executable().empty()) throw std::runtime_error("nginx is not installed (scripts/setup installs it)");
    std::string pattern = (std::filesystem::temp_directory_path() / "sonaric-nginx-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer, so pattern now holds the name of the created
    // folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for nginx");
    prefix_ = pattern;
    // Another process may take the free port between our probe and nginx's bind: try a few.
    for (int tries = 0; tries < 5; ++tries)
        if (start(freePort())) return;
    // A constructor that throws never runs the destructor, so the prefix folder is removed here.
    std::filesystem::remove_all(prefix_);
    throw std::runtime_error("nginx did not start; see its error log");
}

bool NginxServer::start(int port) {
    // Every temp path named in the configuration must exist before nginx starts; the file is
    // truncated so a retry replaces the previous port.
    for (const char* dir : {"logs", "client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        std::filesystem::create_directories(prefix_ / dir);
    const auto p = prefix_.string();
    std::ofstream conf(prefix_ / "nginx.conf", std::ios::trunc);
    // daemon off and master_process off keep nginx as the one forked process, so pid_ is the
    // server itself and stop can signal and reap it directly.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  client_body_temp_path " << p << "/client_body;\n  proxy_temp_path " << p << "/proxy;\n"
         << "  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n"
         << "  scgi_temp_path " << p << "/scgi;\n"
         << "  types { application/json json; text/plain txt; }\n  default_type application/octet-stream;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root_.string() << ";\n"
         << "    location /api/ { default_type application/json; try_files $uri $uri.json =404; }\n"
         << "    location / { try_files $uri =404; }\n  }\n}\n";
    conf.close();

    // Made before the fork: after it, only exec may run.
    const std::string exe = executable().string(), prefixArg = p + "/", confArg = p + "/nginx.conf",
                      errorLog = p + "/logs/error.log";
    const pid_t child = testsupport::startProcess([&] {
        ::execl(exe.c_str(), exe.c_str(), "-p", prefixArg.c_str(), "-c", confArg.c_str(), "-e", errorLog.c_str(),
                static_cast<char*>(nullptr));
    });
    // A negative result counts as a failed attempt and the constructor moves on to another port.
    if (child < 0) return false;
    pid_ = child;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that has already exited is reaped here, so no zombie is left, and the attempt
        // fails.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts(port)) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the running child is killed and reaped before failure is reported.
    stop();
    return false;
}

void NginxServer::stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

NginxServer::~NginxServer() {
    stop();
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(prefix_, ignored);
}

}  // namespace nginxtest
