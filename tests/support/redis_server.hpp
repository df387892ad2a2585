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
    // Sends the signal to the running server.
    void signal(int sig) const;

    // The server stopped (SIGSTOP) for as long as this lives, or until
    // resumed: its sockets stay open, nothing is answered, as a hung server
    // or a network that drops packets. Continued however the test ends.
    class Stall {
      public:
        explicit Stall(const RedisServer& server);
        ~Stall() { resume(); }
        Stall(const Stall&) = delete;
        Stall& operator=(const Stall&) = delete;
        void resume();

      private:
        const RedisServer* server_;
    };
    [[nodiscard]] Stall stall() const { return Stall(*this); }

  private:
    TempDir dir_;
    int port_ = 0;
    std::string password_;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
