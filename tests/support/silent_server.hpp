#pragma once

#include <string>

namespace testsupport {

// A server on 127.0.0.1 that takes connections and never answers: the kernel
// completes the handshakes, nobody reads, and whatever sends to it waits.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;  // before fd_: the listener sets it
    int fd_;
};

}  // namespace testsupport
