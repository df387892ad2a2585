#include "tolvrane/http/front/export_endpoint.hpp"

#include <sys/sendfile.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/http/front/content_coding.hpp"
#include "tolvrane/http/front/export_events.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"
#include "tolvrane/http/write_now.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

// Sends the file with sendfile, waiting for the socket whenever it is full;
// offset ends where the bytes sent end.
Task<bool> sendFile(Socket& socket, int fd, off_t size, off_t& offset) {
    // Either flag means the descriptor is non-blocking already.
    if (!socket.non_blocking() && !socket.native_non_blocking()) {
        error_code ignored;
        socket.native_non_blocking(true, ignored);
    }
    constexpr size_t kMaxPiece = 1 << 20;
    while (offset < size) {
        size_t piece = static_cast<size_t>(std::min<off_t>(size - offset, kMaxPiece));
        ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset, piece);
        if (sent > 0) {
            // Let the other connections of this thread have their turn between pieces.
            if (offset < size) co_await asio::post(socket.get_executor(), kAwaitThrowing);
            continue;
        }
        if (sent == 0) co_return false;  // the file got shorter than announced
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return false;
        auto [ec] = co_await socket.async_wait(Socket::wait_write, kAwait);
        if (ec) co_return false;
    }
    co_return true;
}

// The date of an export file as its answers send it: the same for every
// answer of a version, so each thread formats it once.
const std::string& lastModified(time_t seconds) {
    thread_local time_t formattedFor = -1;
    thread_local std::string formatted;
    if (seconds != formattedFor) {
        formatted = httpDate(seconds);
        formattedFor = seconds;
    }
    return formatted;
}

// What a request that waits for a new version keeps while it is parked.
struct WaitingRequest {
    RequestLine line;    // without its views into the request, but for
    std::string target;  // this one, taken again once the request is in place
    std::string method;
    std::string workspace;
    ExportConditions conditions;  // with the time waited for, and no wait left
    ExportWaiters::Counted counted;
};

// Answers a request that waited: the new version, or its 304 when the time passed.
Task<bool> answerAfterWait(ServerContext& context, ClientConnection& client, WaitingRequest request,
                           ResumeSession resume) {
    // Waiting no more while its answer goes out.
    request.counted.release();
    RequestLine line = request.line;
    line.target = request.target;
    const bool ok = co_await streamCachedKestContentServerExport(
        context, client, line, request.method, request.workspace, request.conditions,
        context.exports.open(context.backend.exportFilename(request.workspace)), resume);
    client.answeredBy = AnsweredBy::Wait;
    co_return ok&& line.keepAlive;
}

// Parks the request until the workspace's export is a new version, the time
// passes, the client goes away or the server stops; then it is answered.
ExportWaiters::Parking waitForNewVersion(ServerContext& context, ClientConnection& client,
                                         const RequestLine& line, std::string_view method,
                                         const std::string& workspace,
                                         const ExportConditions& conditions,
                                         const std::string& digest, std::chrono::seconds longest,
                                         ResumeSession resume) {
    WaitingRequest request{line,
                           std::string(line.target),
                           std::string(method),
                           workspace,
                           conditions,
                           {context.waiters, workspace, metrics::WaiterKind::Request}};
    request.line.target = request.line.rawPath = request.line.rawQuery = {};
    request.conditions.wait.reset();
    request.conditions.waited = longest;
    auto parking = context.waiters.park(
        client.shared_from_this(), workspace, longest,
        [&] {
            // A version put in place since the request's tag was taken woke nobody yet.
            auto now = context.backend.exportVersion(workspace);
            return now && now->digest != digest;
        },
        [&context, request = std::move(request), resume](std::shared_ptr<ClientConnection> parked,
                                                         bool changed) mutable {
            metrics::countExportWaitEnded(changed);
            ClientConnection& connection = *parked;
            asio::co_spawn(connection.socket.get_executor(),
                           resume(context, std::move(parked),
                                  answerAfterWait(context, connection, std::move(request), resume)),
                           asio::detached);
        });
    if (parking != ExportWaiters::Parking::Parked)
        metrics::countExportWaitEnded(parking == ExportWaiters::Parking::ChangedAlready);
    return parking;
}

}  // namespace

Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user, const ExportConditions& conditions,
                                              ResumeSession resume) {
    Backend& backend = context.backend;
    std::string workspace = getRequestedWorkspace(line.rawQuery);
    if (!isSafeWorkspaceName(workspace)) {
        co_return co_await error(client, line, 400,
                                 "cached contentserver export: invalid workspace name");
    }
    std::string filename = backend.exportFilename(workspace);
    if (context.settings.logRequests)
        logf("{}\tserve cached kest content server export request", line.target);
    auto file = context.exports.open(filename);
    bool fetchedFirst = false;
    // A name too long for a file was never cached either; the first fetch refuses it.
    const bool uncached = !file && !file.error().info &&
                          (file.error().number == ENOENT || file.error().number == ENAMETOOLONG);
    if (uncached && conditions.onlyIfCached) {
        co_return co_await error(client, line, 504,
                                 "cached contentserver export: not cached, and only-if-cached");
    }
    if (uncached) {
        logf("cached contentserver export: not yet cached for workspace {}", workspace);
        // Refused at once, without waiting for a thread of the blocking pool
        // that first fetches to a slow CMS may hold.
        if (auto refused = backend.refusedFirstFetch(workspace))
            co_return co_await error(client, line, 404, *refused);
        std::function<FirstFetches::Result()> fetch = [&] {
            return backend.fetchFirst(workspace, user);
        };
        auto fetched =
            co_await context.firstFetches.run(workspace, context.blocking, std::move(fetch));
        if (!fetched && fetched.error().refused)
            co_return co_await error(client, line, 404, fetched.error().text);
        metrics::countFirstFetch(fetched.has_value());
        if (!fetched) {
            logJoin(fetched.error().text);
            co_return co_await error(
                client, line, 500, "cached contentserver export: unable to load export from kest");
        }
        file = context.exports.open(filename);
        fetchedFirst = true;
    }
    if (conditions.eventStream && file) {
        co_return co_await streamExportEvents(context, client, line, method, workspace,
                                              conditions.lastEventId, resume);
    }
    const bool ok = co_await streamCachedKestContentServerExport(
        context, client, line, method, workspace, conditions, std::move(file), resume);
    if (fetchedFirst && client.answeredBy == AnsweredBy::Export)
        client.answeredBy = AnsweredBy::ExportFirstFetch;
    co_return ok;
}

Task<void> fetchFirstAtStart(ServerContext& context, std::string workspace) {
    constexpr std::chrono::seconds kLongestPause{60};
    Backend& backend = context.backend;
    const std::string filename = backend.exportFilename(workspace);
    const std::string user(kStartUser);
    Timer pause(co_await asio::this_coro::executor);
    std::chrono::seconds next{1};
    bool told = false;
    while (!context.sessions.draining()) {
        // Cached meanwhile (by a client's first fetch, an invalidation): nothing to do.
        struct stat info {};
        if (::stat(filename.c_str(), &info) == 0 || errno != ENOENT) co_return;
        if (!told) {
            logf(
                "cached contentserver export: not yet cached for workspace {}; fetching it at "
                "start",
                workspace);
            told = true;
        }
        if (auto refused = backend.refusedFirstFetch(workspace)) {
            logLine(*refused);
            co_return;
        }
        std::function<FirstFetches::Result()> fetch = [&] {
            return backend.fetchFirst(workspace, user);
        };
        auto fetched =
            co_await context.firstFetches.run(workspace, context.blocking, std::move(fetch));
        if (!fetched && fetched.error().refused) {
            logLine(fetched.error().text);
            co_return;
        }
        metrics::countFirstFetch(fetched.has_value());
        if (fetched) co_return;
        logJoin(fetched.error().text);
        logf(
            "cached contentserver export: the first fetch of workspace {} at start failed; trying "
            "again in {}s",
            workspace, next.count());
        pause.expires_after(next);
        co_await pause.async_wait(kAwait);
        next = std::min(next * 2, kLongestPause);
    }
}

Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method,
                                               const std::string& workspace,
                                               const ExportConditions& conditions,
                                               std::expected<ExportFile, ExportFileError> file,
                                               ResumeSession resume) {
    if (context.settings.logRequests) logLine("cached contentserver export: stream file start");
    if (!file) {
        if (file.error().info) {
            co_return co_await error(client, line, 500,
                                     "cached contentserver export: read file info failed");
        }
        if (file.error().number == ENOENT) {
            co_return co_await error(client, line, 404,
                                     "cached contentserver export: file not found");
        }
        co_return co_await error(client, line, 500,
                                 "cached contentserver export: read file failed");
    }
    // Length, date and bytes all come from this one open file, so a rename
    // in between cannot mix two versions.
    const struct stat& info = file->info;
    if (!S_ISREG(info.st_mode)) {
        co_return co_await error(client, line, 500,
                                 "cached contentserver export: read file failed");
    }
    // The digest is known for the file the last refresh put in place; a file
    // replaced by hand since is sent plain and without a tag.
    // Used before the first wait only: the next look-up may replace it.
    const ExportVersionFiles* version = context.versions.find(workspace);
    if (version && !version->file.is(info)) version = nullptr;
    // Found at start, its digest not read yet: the answer waits for it, off
    // the I/O thread, rather than go out without its tag.
    if (!version && context.backend.digestPending(workspace)) {
        std::function<FirstFetches::Result()> read = [&] {
            context.backend.readDigestNow(workspace);
            return FirstFetches::Result{};
        };
        co_await context.digestReads.run(workspace, context.blocking, std::move(read));
        co_return co_await streamCachedKestContentServerExport(
            context, client, line, method, workspace, conditions,
            context.exports.open(context.backend.exportFilename(workspace)), resume);
    }
    ContentCoding coding = ContentCoding::Identity;
    std::optional<ExportFile> variant;
    if (version && context.settings.compress) {
        const std::string exportFilename = context.backend.exportFilename(workspace);
        // One slot per workspace and coding: the variant of the version before is let go.
        const std::string gzipSlot = exportFilename + "\n.gz", zstdSlot = exportFilename + "\n.zst";
        // A version without one (it could not be made) lets go of the one of the version before.
        if (version->gzipFile.empty()) context.exports.release(gzipSlot);
        if (version->zstdFile.empty()) context.exports.release(zstdSlot);
        coding = chooseContentCoding(conditions.acceptEncoding,
                                     {!version->gzipFile.empty(), !version->zstdFile.empty()});
        if (coding != ContentCoding::Identity) {
            const bool gzip = coding == ContentCoding::Gzip;
            auto opened = context.exports.open(gzip ? version->gzipFile : version->zstdFile,
                                               gzip ? gzipSlot : zstdSlot);
            if (opened && S_ISREG(opened->info.st_mode)) {
                variant = std::move(*opened);
            } else {
                coding = ContentCoding::Identity;
            }
        }
    }
    std::string etag;
    if (version) {
        etag.reserve(version->digest.size() + 7);
        etag += '"';
        etag += version->digest;
        etag += coding == ContentCoding::Gzip   ? "-gzip"
                : coding == ContentCoding::Zstd ? "-zstd"
                                                : "";
        etag += '"';
    }
    // The time of the version's bytes; of a file replaced by hand, its own.
    const time_t modified = version ? version->changed.tv_sec : info.st_mtim.tv_sec;
    const bool get = method == "GET" || method == "HEAD";
    const bool tagHit = get && !etag.empty() && !conditions.ifNoneMatch.empty() &&
                        ifNoneMatchHits(conditions.ifNoneMatch, etag);
    // The date is asked only without a tag to compare (RFC 9110, 13.2.2).
    const bool notModified =
        tagHit || (get && conditions.ifNoneMatch.empty() && conditions.ifModifiedSince &&
                   modified <= *conditions.ifModifiedSince);
    std::optional<std::chrono::seconds> waited = conditions.waited;
    if (tagHit && conditions.wait && conditions.wait->count() > 0 && !client.read.ended()) {
        const std::chrono::seconds longest = std::min(*conditions.wait, kLongestWait);
        // The version the request has already is not held open while it waits.
        variant.reset();
        file->fd.reset();
        switch (waitForNewVersion(context, client, line, method, workspace, conditions,
                                  version->digest, longest, resume)) {
            case ExportWaiters::Parking::Parked:
                co_return true;
            case ExportWaiters::Parking::ChangedAlready: {
                ExportConditions after = conditions;
                after.wait.reset();
                after.waited = longest;
                co_return co_await streamCachedKestContentServerExport(
                    context, client, line, method, workspace, after,
                    context.exports.open(context.backend.exportFilename(workspace)), resume);
            }
            case ExportWaiters::Parking::Stopped:
                waited = longest;
        }
    }
    const ExportFile& sent = variant ? *variant : *file;
    std::string head;
    head.reserve(512);
    appendStatusLine(head, line.version, notModified ? 304 : 200);
    head += "Content-Type: application/json; charset=utf-8\r\nLast-Modified: ";
    head += lastModified(modified);
    head +=
        "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: "
        "0\r\n";
    appendField(head, "Date", httpDateNow());
    if (!notModified) {
        head += "Content-Length: ";
        fmt::format_to(std::back_inserter(head), "{}", sent.info.st_size);
        head += "\r\n";
    }
    if (coding != ContentCoding::Identity) {
        head += coding == ContentCoding::Gzip ? "Content-Encoding: gzip\r\n"
                                              : "Content-Encoding: zstd\r\n";
        head += "Vary: Accept-Encoding\r\n";
    }
    if (!etag.empty()) appendField(head, "ETag", etag);
    if (waited) {
        head += "Preference-Applied: wait=";
        fmt::format_to(std::back_inserter(head), "{}", waited->count());
        head += "\r\n";
    }
    if (!line.keepAlive || context.sessions.draining()) {
        head += "Connection: close\r\n";
    } else if (line.version == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    bool ok = true;
    client.status = notModified ? 304 : 200;
    client.answeredBy = waited        ? AnsweredBy::Wait
                        : notModified ? AnsweredBy::Export304
                                      : AnsweredBy::Export;
    metrics::countExportAnswer();
    const bool withBody = !notModified && method != "HEAD" && sent.info.st_size > 0;
    // MSG_MORE lets the header share its packet with the first bytes of the file.
    error_code ec;
    const size_t n = sendNow(client.socket, asio::buffer(head), ec, withBody ? MSG_MORE : 0);
    if (!ec && n < head.size()) {
        auto [rest, m] = co_await asio::async_write(
            client.socket, asio::buffer(head.data() + n, head.size() - n), kAwait);
        ec = rest;
    }
    if (ec) {
        ok = false;
    } else if (withBody) {
        off_t offset = 0;
        ok = co_await sendFile(client.socket, sent.fd->get(), sent.info.st_size, offset);
        client.bodyBytes = static_cast<uint64_t>(offset);
    }
    if (context.settings.logRequests) logLine("cached contentserver export: stream file done");
    co_return ok;
}

}  // namespace tolvrane::http
