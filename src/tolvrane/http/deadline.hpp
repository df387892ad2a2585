/*
 * Arms a timer that closes the socket if it fires while the guard still exists. The callback
 * shares its flags with the guard through a shared_ptr, so it can run after the guard is gone.
 */
#pragma once

#include <chrono>
#include <memory>

#include "tolvrane/http/asio.hpp"

namespace tolvrane::http {

// Closes the socket when the time runs out before the guarded step ends.
class Deadline {
  public:
    Deadline(Socket& socket, std::chrono::steady_clock::duration limit)
        : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
        timer_.expires_after(limit);
        timer_.async_wait([&socket, state = state_](error_code ec) {
            if (ec || !state->active) return;
            state->expired = true;
            error_code ignored;
            socket.close(ignored);
        });
    }
    ~Deadline() {
        // Cancelling cannot recall a completion already queued without an error; this flag keeps
        // it from closing the socket.
        state_->active = false;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool expired() const { return state_->expired; }

  private:
    struct State {
        bool active = true;
        bool expired = false;
    };
    Timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace tolvrane::http
