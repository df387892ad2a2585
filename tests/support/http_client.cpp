/*
 * Speaks HTTP/1.1 to a loopback port over a raw blocking socket. What arrives goes through fill
 * into pending_, and readUntil and read cut their part off its front, so bytes beyond one answer
 * stay for the next call on the same connection. A descriptor of -1 means no connection, and send,
 * halfClose and fill then do nothing. request puts the pieces together for one exchange on a
 * connection of its own.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket at once, so connected() tells whether it succeeded.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that the destructor, after an explicit close, does not close a descriptor number
    // that has since been given out again.
    fd_ = -1;
}

void RawConnection::halfClose() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Appends what one recv yields, 64 KiB at most. False stands alike for a time-out, an error and
// the end of the stream.
bool RawConnection::fill(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

std::string RawConnection::readUntil(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t at;
    while ((at = pending_.find(text)) == std::string::npos) {
        // The time left is worked out anew each round, so bytes that trickle in cannot stretch the
        // wait beyond timeoutMs as a whole.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
    }
    // With "abcOKde" pending and "OK" sought, at is 3 and end is 5: "abcOK" is returned and "de"
    // stays pending.
    const size_t end = at == std::string::npos ? pending_.size() : at + text.size();
    std::string taken = pending_.substr(0, end);
    pending_.erase(0, end);
    return taken;
}

bool RawConnection::closedByPeer(int timeoutMs) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    // MSG_PEEK leaves the byte in the socket for a later read. Zero is the orderly end of the
    // stream; waiting data gives 1 and counts as open.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

// Settles where the body ends in this order: statuses without a body, chunked coding,
// Content-Length, then the end of the connection. When bytes stop coming too early, the answer is
// returned with complete still false.
RawResponse RawConnection::read(bool headOnly, int headTimeoutMs) {
    RawResponse response;
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(headTimeoutMs)) {
            response.raw = pending_;
            return response;
        }
    }
    std::string head = pending_.substr(0, headEnd);
    response.raw = pending_.substr(0, headEnd + 4);
    pending_.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the status takes the three characters from index 9.
    response.status = std::stoi(response.statusLine.substr(9, 3));
    response.parseFields(head, lineEnd == std::string::npos ? head.size() : lineEnd + 2);
    bool noBody =
        headOnly || response.status == 204 || response.status == 304 || response.status / 100 == 1;
    if (noBody) {
        response.complete = true;
        return response;
    }
    if (lowerCase(response.header("Transfer-Encoding")) == "chunked") {
        // Chunks are walked by offset and left in pending_ until the last one, so that raw can
        // take the coded bytes whole.
        size_t start = 0;
        while (true) {
            size_t sizeEnd;
            while ((sizeEnd = pending_.find("\r\n", start)) == std::string::npos) {
                if (!fill(15000)) return response;
            }
            size_t size = std::stoul(pending_.substr(start, sizeEnd - start), nullptr, 16);
            if (size == 0) {
                size_t end;
                while ((end = pending_.find("\r\n\r\n", sizeEnd)) == std::string::npos &&
                       pending_.compare(sizeEnd, 4, "\r\n\r\n") != 0) {
                    if (!fill(15000)) return response;
                }
                // Trailer fields may follow the last chunk, so the answer ends with the blank line
                // after them.
                size_t stop = pending_.compare(sizeEnd, 4, "\r\n\r\n") == 0 ? sizeEnd + 4 : end + 4;
                response.raw += pending_.substr(0, stop);
                pending_.erase(0, stop);
                response.complete = true;
                return response;
            }
            while (pending_.size() < sizeEnd + 2 + size + 2) {
                if (!fill(15000)) return response;
            }
            response.body.append(pending_, sizeEnd + 2, size);
            // For "5\r\nhello\r\n0\r\n\r\n" sizeEnd is 1, the data starts at 3 and the next size
            // line at 10; the zero chunk then has sizeEnd 11 and stop 15.
            start = sizeEnd + 2 + size + 2;
        }
    }
    if (response.hasHeader("Content-Length")) {
        size_t length = std::stoul(response.header("Content-Length"));
        while (pending_.size() < length) {
            if (!fill(15000)) return response;
        }
        response.body = pending_.substr(0, length);
        response.raw += response.body;
        pending_.erase(0, length);
        response.complete = true;
        return response;
    }
    // Without a stated length the body goes on until fill has nothing more to give.
    while (fill(15000)) {
    }
    response.body = pending_;
    response.raw += pending_;
    pending_.clear();
    response.complete = true;
    return response;
}

// Each line in extraHeaders must bring its own CRLF, as the blank line is added right after them.
// Content-Length is sent only with a non-empty body.
RawResponse request(int port, const std::string& method, const std::string& target,
                    const std::string& extraHeaders, const std::string& body) {
    RawConnection connection(port);
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    connection.send(text);
    return connection.read(method == "HEAD");
}

}  // namespace testsupport
