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

// Answers the request anew from the export file in place now: once its
// digest is read, or once a new version came while it waited.
Task<bool> answerAnew(ServerContext& context, ClientConnection& client, const RequestLine& line,
                      std::string_view method, const std::string& workspace,
                      const ExportConditions& conditions, ResumeSession resume) {
    return streamCachedKestContentServerExport(
        context, client, line, method, workspace, conditions,
        context.exports.open(context.backend.exportFilename(workspace)), resume);
}

// The conditions of a request that has waited: it waits no more, and its
// answer says how long it would have.
ExportConditions afterWaiting(const ExportConditions& conditions, std::chrono::seconds longest) {
    ExportConditions after = conditions;
    after.wait.reset();
    after.waited = longest;
    return after;
}

// Answers a request that waited: the new version, or its 304 when the time passed.
Task<bool> answerAfterWait(ServerContext& context, ClientConnection& client, WaitingRequest request,
                           ResumeSession resume) {
    // Waiting no more while its answer goes out.
    request.counted.release();
    RequestLine line = request.line;
    line.target = request.target;
    const bool ok = co_await answerAnew(context, client, line, request.method, request.workspace,
                                        request.conditions, resume);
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
                           afterWaiting(conditions, longest),
                           {context.waiters, workspace, metrics::WaiterKind::Request}};
    request.line.target = request.line.rawPath = request.line.rawQuery = {};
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

// Writes the answer's head: what the socket takes at once, then the rest.
// MSG_MORE lets the head share its packet with the first bytes of the file.
Task<bool> sendHead(Socket& socket, const std::string& head, bool bodyFollows) {
    error_code ec;
    const size_t n = sendNow(socket, asio::buffer(head), ec, bodyFollows ? MSG_MORE : 0);
    if (!ec && n < head.size()) {
        auto [rest, m] = co_await asio::async_write(
            socket, asio::buffer(head.data() + n, head.size() - n), kAwait);
        ec = rest;
    }
    co_return !ec;
}

// The file of a compressed variant of a version, empty when it could not be made.
const std::string& variantFile(const ExportVersionFiles& version, ContentCoding coding) {
    return coding == ContentCoding::Gzip ? version.gzipFile : version.zstdFile;
}

// Where a variant is held open between answers: one slot per workspace and
// coding, so that the variant of the version before is let go.
std::string variantSlot(const std::string& exportFilename, ContentCoding coding) {
    return exportFilename + (coding == ContentCoding::Gzip ? "\n.gz" : "\n.zst");
}

// The name of a coding in Content-Encoding, and the mark of its entity tags.
std::string_view codingName(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Gzip:
            return "gzip";
        case ContentCoding::Zstd:
            return "zstd";
        case ContentCoding::Identity:
            break;
    }
    return {};
}

// What an answer sends of the version in place: the plain file, or a form of
// it in a file of its own.
struct Representation {
    ContentCoding coding = ContentCoding::Identity;
    std::optional<ExportFile> file;  // none for the plain file
};

constexpr std::string_view kReadFailed = "cached contentserver export: read file failed";

// Set when a step has ended the answer: whether the client's connection goes on.
using Ended = std::optional<bool>;

// One export answer, in its steps: the file checked, the representation
// chosen, the request's conditions asked (and a wait for a new version where
// the request prefers one), the head, the sending.
class ExportAnswer {
  public:
    ExportAnswer(ServerContext& context, ClientConnection& client, const RequestLine& line,
                 std::string_view method, const std::string& workspace,
                 const ExportConditions& conditions, ResumeSession resume)
        : context_(context),
          client_(client),
          line_(line),
          method_(method),
          workspace_(workspace),
          conditions_(conditions),
          resume_(resume),
          waited_(conditions.waited) {}

    Task<bool> run(std::expected<ExportFile, ExportFileError> file) {
        if (!file) co_return co_await refuse(file.error());
        file_ = std::move(*file);
        // Length, date and bytes all come from this one open file, so a
        // rename in between cannot mix two versions.
        if (!S_ISREG(file_.info.st_mode))
            co_return co_await error(client_, line_, 500, kReadFailed);
        version_ = findVersion();
        // Found at start, its digest not read yet: the answer waits for it,
        // off the I/O thread, rather than go out without its tag.
        if (!version_ && context_.backend.digestPending(workspace_))
            co_return co_await answerOnceDigestRead();
        chooseRepresentation();
        askConditions();
        if (Ended ended = co_await waitIfPreferred()) co_return *ended;
        co_return co_await send();
    }

  private:
    // The file could not be had: gone, or not to be read.
    Task<bool> refuse(const ExportFileError& failure) {
        if (failure.info) {
            co_return co_await error(client_, line_, 500,
                                     "cached contentserver export: read file info failed");
        }
        if (failure.number == ENOENT) {
            co_return co_await error(client_, line_, 404,
                                     "cached contentserver export: file not found");
        }
        co_return co_await error(client_, line_, 500, kReadFailed);
    }

    // The digest is known for the file the last refresh put in place; a file
    // replaced by hand since is sent plain and without a tag.
    const ExportVersionFiles* findVersion() const {
        const ExportVersionFiles* version = context_.versions.find(workspace_);
        return version && version->file.is(file_.info) ? version : nullptr;
    }

    Task<bool> answerOnceDigestRead() {
        std::function<FirstFetches::Result()> read = [this] {
            context_.backend.readDigestNow(workspace_);
            return FirstFetches::Result{};
        };
        co_await context_.digestReads.run(workspace_, context_.blocking, std::move(read));
        co_return co_await answerAnew(context_, client_, line_, method_, workspace_, conditions_,
                                      resume_);
    }

    // The plain file, unless the version has a form of it that the request
    // accepts: each such form is one choice here, the best tried first.
    void chooseRepresentation() {
        if (!version_ || !context_.settings.compress) return;
        if (auto variant = chooseVariant()) representation_ = std::move(*variant);
    }

    // The compressed variant the request accepts best, when it can be opened.
    std::optional<Representation> chooseVariant() {
        const std::string exportFilename = context_.backend.exportFilename(workspace_);
        // A version without a variant (it could not be made) lets go of the
        // one of the version before.
        for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
            if (variantFile(*version_, coding).empty())
                context_.exports.release(variantSlot(exportFilename, coding));
        }
        const ContentCoding coding = chooseContentCoding(
            conditions_.acceptEncoding, {!version_->gzipFile.empty(), !version_->zstdFile.empty()});
        if (coding == ContentCoding::Identity) return std::nullopt;
        auto opened = context_.exports.open(variantFile(*version_, coding),
                                            variantSlot(exportFilename, coding));
        if (!opened || !S_ISREG(opened->info.st_mode)) return std::nullopt;
        return Representation{coding, std::move(*opened)};
    }

    // The entity tag of what is sent: the version's digest, marked with its
    // coding so that each form has a tag of its own. None without a digest.
    std::string entityTag() const {
        if (!version_) return {};
        const std::string_view coding = codingName(representation_.coding);
        std::string tag;
        tag.reserve(version_->digest.size() + coding.size() + 3);
        tag += '"';
        tag += version_->digest;
        if (!coding.empty()) {
            tag += '-';
            tag += coding;
        }
        tag += '"';
        return tag;
    }

    // If-None-Match, or If-Modified-Since without it: whether the client
    // holds what it would get, and so gets a 304.
    void askConditions() {
        etag_ = entityTag();
        // The time of the version's bytes; of a file replaced by hand, its own.
        modified_ = version_ ? version_->changed.tv_sec : file_.info.st_mtim.tv_sec;
        const bool get = method_ == "GET" || method_ == "HEAD";
        tagHit_ = get && !etag_.empty() && !conditions_.ifNoneMatch.empty() &&
                  ifNoneMatchHits(conditions_.ifNoneMatch, etag_);
        // The date is asked only without a tag to compare (RFC 9110, 13.2.2).
        notModified_ =
            tagHit_ || (get && conditions_.ifNoneMatch.empty() && conditions_.ifModifiedSince &&
                        modified_ <= *conditions_.ifModifiedSince);
    }

    // Prefer: wait on a request that holds the current version: it is parked
    // until a new one comes, or answered at once when one came meanwhile; a
    // server that stops answers it the 304 now.
    Task<Ended> waitIfPreferred() {
        const auto& wait = conditions_.wait;
        if (!tagHit_ || !wait || wait->count() <= 0 || client_.read.ended()) co_return std::nullopt;
        const std::chrono::seconds longest = std::min(*wait, kLongestWait);
        // The version the request has already is not held open while it waits.
        representation_.file.reset();
        file_.fd.reset();
        switch (waitForNewVersion(context_, client_, line_, method_, workspace_, conditions_,
                                  version_->digest, longest, resume_)) {
            case ExportWaiters::Parking::Parked:
                co_return true;
            case ExportWaiters::Parking::ChangedAlready: {
                const ExportConditions after = afterWaiting(conditions_, longest);
                co_return co_await answerAnew(context_, client_, line_, method_, workspace_, after,
                                              resume_);
            }
            case ExportWaiters::Parking::Stopped:
                waited_ = longest;
        }
        co_return std::nullopt;
    }

    // The file whose bytes go out: the representation's own, or the plain one.
    const ExportFile& sentFile() const {
        return representation_.file ? *representation_.file : file_;
    }

    // The head of the 200 or the 304: the same fields, but no length in a 304.
    std::string makeHead() const {
        std::string head;
        head.reserve(512);
        appendStatusLine(head, line_.version, notModified_ ? 304 : 200);
        head += "Content-Type: application/json; charset=utf-8\r\nLast-Modified: ";
        head += lastModified(modified_);
        head +=
            "\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
            "Pragma: no-cache\r\nExpires: 0\r\n";
        appendField(head, "Date", httpDateNow());
        if (!notModified_) appendNumber(head, "Content-Length: ", sentFile().info.st_size);
        appendCodingFields(head);
        if (!etag_.empty()) appendField(head, "ETag", etag_);
        if (waited_) appendNumber(head, "Preference-Applied: wait=", waited_->count());
        if (!line_.keepAlive || context_.sessions.draining()) {
            head += "Connection: close\r\n";
        } else if (line_.version == 10) {
            head += "Connection: keep-alive\r\n";
        }
        head += "\r\n";
        return head;
    }

    static void appendNumber(std::string& head, std::string_view start, long long number) {
        head += start;
        fmt::format_to(std::back_inserter(head), "{}", number);
        head += "\r\n";
    }

    // A compressed form names its coding, and that the answer varies by what
    // the request accepts.
    void appendCodingFields(std::string& head) const {
        if (representation_.coding == ContentCoding::Identity) return;
        head += "Content-Encoding: ";
        head += codingName(representation_.coding);
        head += "\r\nVary: Accept-Encoding\r\n";
    }

    // Counts the answer, writes its head, then the file's bytes (none for a
    // 304 or a HEAD).
    Task<bool> send() {
        const std::string head = makeHead();
        client_.status = notModified_ ? 304 : 200;
        client_.answeredBy = waited_        ? AnsweredBy::Wait
                             : notModified_ ? AnsweredBy::Export304
                                            : AnsweredBy::Export;
        metrics::countExportAnswer();
        const ExportFile& sent = sentFile();
        const bool withBody = !notModified_ && method_ != "HEAD" && sent.info.st_size > 0;
        bool ok = co_await sendHead(client_.socket, head, withBody);
        if (ok && withBody) {
            off_t offset = 0;
            ok = co_await sendFile(client_.socket, sent.fd->get(), sent.info.st_size, offset);
            client_.bodyBytes = static_cast<uint64_t>(offset);
        }
        if (context_.settings.logRequests) logLine("cached contentserver export: stream file done");
        co_return ok;
    }

    ServerContext& context_;
    ClientConnection& client_;
    const RequestLine& line_;
    const std::string_view method_;
    const std::string& workspace_;
    const ExportConditions& conditions_;
    const ResumeSession resume_;
    ExportFile file_;  // as opened for this answer
    // Of the version in place, when file_ is it. Used before a wait only: the
    // next look-up may replace it.
    const ExportVersionFiles* version_ = nullptr;
    Representation representation_;
    std::string etag_;
    time_t modified_ = 0;
    bool tagHit_ = false;
    bool notModified_ = false;
    // Set once the request has waited: the answer says so in Preference-Applied.
    std::optional<std::chrono::seconds> waited_;
};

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
    ExportAnswer answer(context, client, line, method, workspace, conditions, resume);
    co_return co_await answer.run(std::move(file));
}

}  // namespace tolvrane::http
