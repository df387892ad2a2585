#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP relay on 127.0.0.1 in front of a server on another port: what a
// client sends reaches the server whole, and what the server answers comes
// back not at all (Stall) or 512 bytes every half second (Trickle), as through
// a network path that stalls or crawls.
class ByteRelay {
  public:
    enum class Mode { Stall, Trickle };

    ByteRelay(int targetPort, Mode mode);
    ~ByteRelay();
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void acceptLoop();
    void relay(int client);

    const int targetPort_;
    const Mode mode_;
    int port_ = 0;  // before listenFd_: the listener sets it
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> relays_;  // under mutex_
    std::thread acceptor_;
};

}  // namespace testsupport
