/*
 * Answers an export request from the workspace's cache file. The serving function checks the
 * workspace name, opens the file and awaits a first fetch when it is missing; the streaming
 * function builds the header from the open file and has the kernel send the body. The descriptor
 * moves from the first to the second, and an empty one makes the second open the file itself.
 * Failures before the header become error answers; later ones can only return false.
 */
#include "tolvrane/http/export_endpoint.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/ops/metrics.hpp"
#include "tolvrane/proxy.hpp"

namespace tolvrane::http {

namespace {

// Sends the file with sendfile, waiting for the socket whenever it is full.
Task<bool> sendFile(tcp::socket& socket, int fd, off_t size) {
    // sendfile works on the raw descriptor, which must be non-blocking: otherwise a full socket
    // would hold up the whole thread instead of giving EAGAIN.
    if (!socket.native_non_blocking()) {
        error_code ignored;
        socket.native_non_blocking(true, ignored);
    }
    off_t offset = 0;
    constexpr size_t kMaxPiece = 1 << 20;
    // sendfile moves offset on by what it sent, so a short send resumes there. A file of 2.5 MiB
    // takes at least three rounds, and a size of zero returns true at once.
    while (offset < size) {
        size_t piece = static_cast<size_t>(std::min<off_t>(size - offset, kMaxPiece));
        ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset, piece);
        if (sent > 0) {
            // Let the other connections of this thread have their turn between pieces.
            if (offset < size) co_await asio::post(socket.get_executor(), asio::use_awaitable);
            continue;
        }
        if (sent == 0) co_return false;  // the file got shorter than announced
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return false;
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace

Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user) {
    Proxy& proxy = context.proxy;
    std::string workspace = getRequestedWorkspace(line.rawQuery);
    if (!isSafeWorkspaceName(workspace)) {
        co_return co_await error(client, line, 400, "cached contentserver export: invalid workspace name");
    }
    std::string filename = proxy.getCacheFilename(workspace);
    logf("{}\tserve cached kest content server export request", line.target);
    // Opening the file answers "does it exist" and is needed for streaming anyway.
    UniqueFd file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    // Only a missing file starts a fetch. After any other failure, as after a fetch that worked,
    // file stays empty and the streaming function opens it again, answering 404 or 500 if that
    // fails.
    if (!file && errno == ENOENT) {
        logf("cached contentserver export: not yet cached for workspace {}", workspace);
        std::function<FirstFetches::Result()> fetch = [&] {
            return proxy.cacheKestContentServerExport(workspace, user);
        };
        auto fetched = co_await context.firstFetches.run(workspace, context.blocking, std::move(fetch));
        metrics::countFirstFetch(fetched.has_value());
        if (!fetched) {
            logJoin(fetched.error());
            co_return co_await error(client, line, 500,
                                     "cached contentserver export: unable to load export from kest");
        }
    }
    co_return co_await streamCachedKestContentServerExport(context, client, line, method, std::move(file));
}

Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method,
                                               UniqueFd file) {
    logLine("cached contentserver export: stream file start");
    // Length, date and bytes all come from this one open file, so a rename
    // in between cannot mix two versions.
    if (!file) {
        std::string filename = context.proxy.getCacheFilename(getRequestedWorkspace(line.rawQuery));
        file = UniqueFd{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    }
    if (!file) {
        if (errno == ENOENT) {
            co_return co_await error(client, line, 404, "cached contentserver export: file not found");
        }
        co_return co_await error(client, line, 500, "cached contentserver export: read file failed");
    }
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        co_return co_await error(client, line, 500, "cached contentserver export: read file info failed");
    }
    // Opening a directory read-only succeeds, so it is turned away here, before its st_size can
    // become a Content-Length.
    if (!S_ISREG(info.st_mode)) {
        co_return co_await error(client, line, 500, "cached contentserver export: read file failed");
    }
    std::string head = statusLine(line.version, 200);
    head += "Content-Type: application/json; charset=utf-8\r\nLast-Modified: ";
    head += httpDate(info.st_mtim.tv_sec);
    head += "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
    head += "Date: " + httpDateNow() + "\r\nContent-Length: " + std::to_string(info.st_size) + "\r\n";
    // HTTP/1.1 keeps a connection open by default, while a 1.0 client has to be told that it stays
    // open.
    if (!line.keepAlive || context.sessions.draining()) {
        head += "Connection: close\r\n";
    } else if (line.version == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    bool ok = true;
    client.status = 200;
    metrics::countExportAnswer();
    // An empty file counts as no body, since with MSG_MORE and nothing to follow the kernel would
    // hold the header back for a moment. A HEAD still gets the file's full length in its header.
    const bool withBody = method != "HEAD" && info.st_size > 0;
    // MSG_MORE lets the header share its packet with the first bytes of the file.
    auto [ec, n] = co_await client.socket.async_send(
        asio::buffer(head), withBody ? MSG_MORE : 0, kAwait);
    // One send may take only part of the header: of 300 bytes with n at 120, the other 180 go out
    // here, ahead of the file's first byte.
    if (!ec && n < head.size()) {
        auto [rest, m] = co_await asio::async_write(client.socket, asio::buffer(head.data() + n, head.size() - n), kAwait);
        ec = rest;
    }
    if (ec) {
        ok = false;
    } else if (withBody) {
        // False after a partial body means the connection cannot carry another answer: the client
        // would take its bytes for the rest of this one.
        ok = co_await sendFile(client.socket, file.get(), info.st_size);
    }
    logLine("cached contentserver export: stream file done");
    co_return ok;
}

}  // namespace tolvrane::http
