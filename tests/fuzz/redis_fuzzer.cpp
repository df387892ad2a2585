// Feeds arbitrary bytes as what a Redis server sends on a subscribed
// connection: every reply is read within its bound and, when it is a
// published message, taken apart (as an invalidation, a version, or a failed
// download as the group's Redis keeps one); nothing may crash or hang.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tolvrane/cluster/failed_download.hpp"
#include "tolvrane/cluster/invalidation_message.hpp"
#include "tolvrane/cluster/redis_connection.hpp"
#include "tolvrane/cluster/version_announcement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = 4 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Written without waiting: what does not fit the socket's buffer is left out.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (size_t written = 0; written < size;) {
        ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    auto connection = tolvrane::cluster::RedisConnection::adopt(fds[0]);
    if (!connection) return 0;
    // Each reply takes at least one byte, so the input bounds the loop.
    while (true) {
        auto reply = connection->readReply();
        if (!reply) break;
        if (!*reply) continue;  // passed over as too large
        if (auto published = tolvrane::cluster::publishedPayload(**reply)) {
            auto message = tolvrane::cluster::parseInvalidationMessage(published->payload);
            (void)message;
            auto version = tolvrane::cluster::parseVersionAnnouncement(published->payload);
            (void)version;
            auto failed = tolvrane::cluster::parseFailedDownload(published->payload);
            (void)failed;
        }
    }
    return 0;
}
