#pragma once
// A private nginx instance for tests: its own configuration, logs and temporary folders in a
// fresh directory, listening on a free port of 127.0.0.1, serving one folder read-only.
//
// Static files are served as they are; a request for "<path>" that has no file but has
// "<path>.json" gets that JSON file, so tree listings can be mirrored as
// "api/models/<org>/<repo>/tree/<revision>.json" next to the folder of the same name.

#include <sys/types.h>
#include <filesystem>
#include <string>

namespace nginxtest {

class NginxServer {
public:
    // Throws std::runtime_error when nginx is not installed or does not come up.
    explicit NginxServer(std::filesystem::path root);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const noexcept { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The nginx program, or empty when none is installed.
    static std::filesystem::path executable();

private:
    bool start(int port);
    void stop() noexcept;

    std::filesystem::path root_;
    std::filesystem::path prefix_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace nginxtest
