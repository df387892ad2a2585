#pragma once

#include <cstdint>
#include <vector>

#include "tolvrane/http/asio.hpp"

namespace tolvrane::http {

class OutstandingRead;

// Reads of an event loop that start two turns of the loop late. The watch of
// a client whose request has just gone upstream finds nothing to read yet, and
// a near upstream has often answered by the time the loop comes round: its
// answer completes first, the watch is cancelled unstarted, and the client's
// socket is not read in vain (one system call per request). Where the answer
// takes longer, the watch starts a moment later, and still sees the client
// leave: a close that came meanwhile is read at once.
//
// Two turns, because the answer's read is started after its watch is added,
// so its completion is queued behind the first turn. The entries are the
// loop's alone: no lock, no atomic.
class LateStarts {
  public:
    explicit LateStarts(const Executor& executor) : executor_(executor) {}
    ~LateStarts();
    LateStarts(const LateStarts&) = delete;
    LateStarts& operator=(const LateStarts&) = delete;

    // Starts read.start(socket, buffer) two turns from now, unless cancelled first.
    void add(OutstandingRead& read, Socket& socket, beast::flat_buffer& buffer);
    // Only for a read added here and not started yet.
    void cancel(OutstandingRead& read);

  private:
    struct Entry {
        OutstandingRead* read;
        Socket* socket;
        beast::flat_buffer* buffer;
        uint64_t addedAfterTurn;
    };
    void turn();

    Executor executor_;
    std::vector<Entry> entries_;
    uint64_t turns_ = 0;
    bool turnPosted_ = false;
};

}  // namespace tolvrane::http
