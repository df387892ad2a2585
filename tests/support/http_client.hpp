#pragma once

#include <map>
#include <string>
#include <vector>

#include "header_list.hpp"

namespace testsupport {

struct RawResponse : HeaderList {
    int status = 0;
    std::string statusLine;
    std::string body;
    std::string raw;  // the bytes as received
    bool complete = false;
};

// A client connection to 127.0.0.1 that sends raw bytes and reads answers.
class RawConnection {
  public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // Reads one answer; headOnly for answers to HEAD. The head's bytes may keep
    // it waiting up to headTimeoutMs each.
    RawResponse read(bool headOnly = false, int headTimeoutMs = 15000);
    // The bytes that came up to and including the text (taken from what is
    // read), or all that came when the time ran out first.
    std::string readUntil(const std::string& text, int timeoutMs = 5000);
    // True when the server closed the connection (within the time-out).
    bool closedByPeer(int timeoutMs = 3000);
    void close();
    // Sends the end of stream and keeps reading (shutdown of the writing side).
    void halfClose();

  private:
    bool fill(int timeoutMs);

    int fd_ = -1;
    std::string pending_;
};

// One request on a fresh connection.
RawResponse request(int port, const std::string& method, const std::string& target,
                    const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace testsupport
