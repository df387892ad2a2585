/*
 * Carries bytes between local clients and one local port, holding back the answers as the mode
 * says. An acceptor thread takes clients and starts a thread for each, which opens its own
 * connection to the target and moves bytes until either side ends. The threads share a stop flag,
 * and their polls time out after 50 ms so that they look at it again.
 */
#include "byte_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "process.hpp"

namespace testsupport {

namespace {

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

ByteRelay::ByteRelay(int targetPort, Mode mode)
    : targetPort_(targetPort), mode_(mode), listenFd_(listenOnLoopback(port_)) {
    // Started in the body, when the listener and every other member the loop reads are
    // initialised.
    acceptor_ = std::thread(&ByteRelay::acceptLoop, this);
}

ByteRelay::~ByteRelay() {
    stopping_ = true;
    // Joined first, so that relays_ can't grow while its threads are joined. Those threads don't
    // take the mutex, so holding it here can't block them.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& relay : relays_) relay.join();
    ::close(listenFd_);
}

void ByteRelay::acceptLoop() {
    while (!stopping_) {
        pollfd ready{listenFd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        relays_.emplace_back(&ByteRelay::relay, this, client);
    }
}

void ByteRelay::relay(int client) {
    const int target = connectTo(targetPort_);
    auto nextTrickle = std::chrono::steady_clock::now();
    char buffer[65536];
    while (target >= 0 && !stopping_) {
        // The server's side is read only when a trickle is due.
        const bool trickleDue =
            mode_ == Mode::Trickle && std::chrono::steady_clock::now() >= nextTrickle;
        // In Stall mode a trickle is never due, so the target's answers stay unread in the socket.
        pollfd fds[2] = {{client, POLLIN, 0},
                         {target, static_cast<short>(trickleDue ? POLLIN : 0), 0}};
        if (::poll(fds, 2, 50) < 0) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(target, buffer, static_cast<size_t>(got))) break;
        }
        if (trickleDue && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::recv(target, buffer, 512, 0);
            if (got <= 0 || !sendAll(client, buffer, static_cast<size_t>(got))) break;
            // The first trickle is due at once. With 1024 bytes waiting, the client gets 512
            // immediately and the other 512 about half a second later.
            nextTrickle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
    }
    if (target >= 0) ::close(target);
    ::close(client);
}

}  // namespace testsupport
