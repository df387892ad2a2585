/*
 * Serves HTTP/1.1 on a loopback port, plain or over TLS, sending back whatever the handler
 * returns. One thread accepts connections and starts another for each, which reads a request,
 * records it, calls the handler and writes the raw answer, again and again until something ends
 * the connection. Recorded requests, open descriptors and the handler are shared under one mutex,
 * while counters and flags are atomic. On destruction the sockets are shut down to wake blocked
 * threads, which are then joined.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Reads more bytes into pending; false on close, error or 10 s without data.
bool readMore(ServerIo& io, std::string& pending) {
    char buffer[65536];
    long n = io.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

FakeResponse FakeResponse::text(int status, const std::string& body,
                                const std::string& extraHeaders) {
    FakeResponse r;
    // The line end after the extra headers is the blank line that closes the head, so each extra
    // header must bring its own "\r\n".
    r.raw = "HTTP/1.1 " + std::to_string(status) +
            " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
            "\r\n" + body;
    return r;
}

long ServerIo::read(char* buffer, size_t size) {
    if (ssl) return SSL_read(static_cast<SSL*>(ssl), buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
}

long ServerIo::write(const char* data, size_t size) {
    if (ssl) return SSL_write(static_cast<SSL*>(ssl), data, static_cast<int>(size));
    // With MSG_NOSIGNAL a peer that has gone gives an error return instead of a SIGPIPE.
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

bool makeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile) {
    // A shell splits this line, so the paths may hold spaces but no single quote.
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:cms.test -keyout '" +
        keyFile + "' -out '" + certFile + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Bytes that arrive beyond this request stay in pending for the next call, so a connection must
// keep the same buffer for all its requests. Without that, requests sent back to back would be
// lost.
bool readRequest(ServerIo& io, std::string& pending, RecordedRequest& out) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(io, pending)) return false;
    }
    out = RecordedRequest{};
    // The raw head keeps its closing blank line; the copy that is parsed goes without it.
    out.rawHead = pending.substr(0, headEnd + 4);
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // Cutting at the first and the last space keeps a target with spaces whole: "GET /a b
    // HTTP/1.1" has them at 3 and 8, which leaves the 4 characters "/a b".
    size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    out.method = requestLine.substr(0, s1);
    out.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    out.version = requestLine.substr(s2 + 1);
    out.parseFields(head, lineEnd == std::string::npos ? head.size() : lineEnd + 2);
    // Chunked coding is looked at first, so a Content-Length beside it is ignored. With neither
    // header the body stays empty.
    if (lowerCase(out.header("Transfer-Encoding")) == "chunked") {
        while (true) {
            size_t sizeEnd;
            while ((sizeEnd = pending.find("\r\n")) == std::string::npos) {
                if (!readMore(io, pending)) return false;
            }
            // The size is hexadecimal and stoul stops at the first other character, so "1a;x=1"
            // gives 26 and the extension is dropped.
            size_t size = std::stoul(pending.substr(0, sizeEnd), nullptr, 16);
            pending.erase(0, sizeEnd + 2);
            if (size == 0) {
                size_t trailerEnd;
                while ((trailerEnd = pending.find("\r\n")) == std::string::npos) {
                    if (!readMore(io, pending)) return false;
                }
                // Trailers end with an empty line.
                while (trailerEnd != 0) {
                    out.rawTrailers.append(pending, 0, trailerEnd + 2);
                    pending.erase(0, trailerEnd + 2);
                    while ((trailerEnd = pending.find("\r\n")) == std::string::npos) {
                        if (!readMore(io, pending)) return false;
                    }
                }
                pending.erase(0, 2);
                break;
            }
            // The two extra bytes are the line end after the chunk's data. Waiting for them too
            // lets the erase below leave pending at the next size line.
            while (pending.size() < size + 2) {
                if (!readMore(io, pending)) return false;
            }
            out.body.append(pending, 0, size);
            pending.erase(0, size + 2);
        }
    } else if (out.hasHeader("Content-Length")) {
        size_t length = std::stoul(out.header("Content-Length"));
        while (pending.size() < length) {
            if (!readMore(io, pending)) return false;
        }
        out.body = pending.substr(0, length);
        pending.erase(0, length);
    }
    return true;
}

FakeServer::FakeServer(Handler handler, const std::string& certFile, const std::string& keyFile)
    : handler_(std::move(handler)) {
    // TLS writes to a peer that left would otherwise end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!certFile.empty()) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(context, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("fake server: cannot load the certificate");
        }
        tls_ = context;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the system picks a free one, which getsockname reads back
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 512) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the new thread uses the listener and, through serve, the TLS context.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
    // The flag must be up before the shutdown wakes the blocked accept; the loop then finds it set
    // and returns instead of trying again.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // After this join no connection or thread can be added, so the lists below are complete.
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting down wakes a thread that waits in a read; closing is left to serve, which owns
        // the descriptor.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since serve takes it on its way out and would otherwise wait for
    // ever.
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void FakeServer::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so that serve finds the descriptor there when it
        // removes it.
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeServer::serve(int fd) {
    // Read once for each connection, so a later setIdleTimeout affects only connections served
    // after it. 2500 ms becomes 2 s and 500000 µs.
    const int idleMs = idleTimeoutMs_.load();
    timeval timeout{idleMs / 1000, idleMs % 1000 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ServerIo io{fd, nullptr};
    if (tls_) {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, fd);
        io.ssl = ssl;
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            io.ssl = nullptr;
            ::shutdown(fd, SHUT_RDWR);
            std::lock_guard lock(mutex_);
            std::erase(openFds_, fd);
            ::close(fd);
            return;
        }
    }
    std::string pending;
    RecordedRequest request;
    while (!stopping_ && readRequest(io, pending, request)) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // The handler is copied and called outside the lock. It may therefore call methods
            // that take the mutex, setHandler among them, and a slow one doesn't hold up other
            // connections.
            handler = handler_;
        }
        FakeResponse response = handler(request);
        if (response.delayMs > 0) {
            // Wait, but notice a peer that closes meanwhile.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, response.delayMs) > 0) {
                char c;
                // Peeking leaves the byte for the next read. A result of 0 means that the peer has
                // closed; anything else means that it is still there.
                if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    ++abandoned_;
                    break;
                }
                // Early bytes ended the poll, so the delay starts afresh here: with 100 ms and a
                // byte after 30, the answer goes out after about 130.
                std::this_thread::sleep_for(std::chrono::milliseconds(response.delayMs));
            }
        }
        size_t sent = 0;
        // A write may take only part of the answer, so it goes on from what was sent. A failure
        // ends this loop only; the next read then finds out about the connection.
        while (sent < response.raw.size()) {
            long n = io.write(response.raw.data() + sent, response.raw.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (!response.unasked.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(response.unaskedDelayMs));
            io.write(response.unasked.data(), response.unasked.size());
        }
        if (response.close) break;
    }
    if (io.ssl) {
        // Tells the peer that the TLS stream ends here, which must come before the session is
        // freed and the socket shut down.
        SSL_shutdown(static_cast<SSL*>(io.ssl));
        SSL_free(static_cast<SSL*>(io.ssl));
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock. Once closed, the number can be given to another
    // descriptor, which the destructor would shut down if it were still listed.
    std::erase(openFds_, fd);
    ::close(fd);
}

int FakeServer::openConnectionCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openFds_.size());
}

std::vector<RecordedRequest> FakeServer::requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while connections go on recording.
    return requests_;
}

size_t FakeServer::requestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void FakeServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    // A request already being answered keeps the handler it copied; the next one recorded gets
    // this one.
    handler_ = std::move(handler);
}

}  // namespace testsupport
