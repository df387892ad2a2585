#pragma once

#include <memory>
#include <string>

#include "process.hpp"

namespace testsupport {

// A redis-server of the system on a free port of 127.0.0.1, without
// persistence; stopped and started again on the same port.
class RedisServer {
  public:
    explicit RedisServer(std::string password = "");
    ~RedisServer();

    int port() const { return port_; }
    // The URL of this server for cluster.redis, with its password.
    std::string url() const;
    // Starts the server and waits until it accepts connections.
    bool start();
    void stop();

  private:
    TempDir dir_;
    int port_ = 0;
    std::string password_;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
