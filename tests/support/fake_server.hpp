#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "header_list.hpp"

namespace testsupport {

struct RecordedRequest : HeaderList {
    std::string method;
    std::string target;
    std::string version;
    std::string body;
    std::string rawHead;
    std::string rawTrailers;  // the trailer lines of a chunked body, as received
};

// What the handler wants sent back: raw bytes, then the connection closed or kept.
struct FakeResponse {
    std::string raw;
    bool close = false;
    int delayMs = 0;  // wait before answering
    // Sent unasked after a pause following the answer, as a confused server does.
    std::string unasked;
    int unaskedDelayMs = 0;

    static FakeResponse text(int status, const std::string& body,
                             const std::string& extraHeaders = "");
};

// An HTTP/1.1 server on 127.0.0.1 that records what it gets and answers what the
// handler says. Each connection is served by its own thread.
class FakeServer {
  public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    // With a certificate and key (PEM files) the server speaks HTTPS.
    explicit FakeServer(Handler handler, const std::string& certFile = "",
                        const std::string& keyFile = "");
    ~FakeServer();

    int port() const { return port_; }
    std::string url() const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    std::vector<RecordedRequest> requests();
    size_t requestCount();
    int connectionCount() const { return connections_.load(); }  // accepted so far
    int openConnectionCount();
    // Connections whose peer went away while the server delayed its answer.
    int abandonedDuringDelay() const { return abandoned_.load(); }
    void setHandler(Handler handler);
    // Closes a connection that brings no request for this long, as servers close idle keep-alive
    // connections.
    void setIdleTimeout(std::chrono::milliseconds timeout) {
        idleTimeoutMs_ = static_cast<int>(timeout.count());
    }

  private:
    void acceptLoop();
    void serve(int fd);

    void* tls_ = nullptr;  // SSL_CTX*
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> abandoned_{0};
    std::atomic<int> idleTimeoutMs_{10000};
    std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openFds_;
    std::thread acceptThread_;
    std::vector<std::thread> threads_;
};

// One accepted connection, plain or TLS.
struct ServerIo {
    int fd = -1;
    void* ssl = nullptr;  // SSL*
    long read(char* buffer, size_t size);
    long write(const char* data, size_t size);
};

// Reads one HTTP request; false on end of stream or a time-out.
bool readRequest(ServerIo& io, std::string& pending, RecordedRequest& out);

// Makes a self-signed certificate for 127.0.0.1 with the openssl command.
bool makeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace testsupport
