#include "tolvrane/http/front/export_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "tolvrane/base/json_writer.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/http/front/content_coding.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/write_now.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

// The tag of the plain export, as its ETag carries it.
std::string tagOf(const ExportVersionFiles& version) { return "\"" + version.digest + "\""; }

// Sends one chunk of the stream: framed as a chunk for HTTP/1.1, as it is for 1.0.
Task<bool> sendPiece(ClientConnection& client, const RequestLine& line, std::string_view piece) {
    std::string framed = line.version == 11 ? fmt::format("{:x}\r\n", piece.size()) : "";
    framed.append(piece);
    if (line.version == 11) framed += "\r\n";
    auto [ec, n] = co_await writeAll(client.socket, asio::buffer(framed));
    client.bodyBytes += n;
    co_return !ec;
}

}  // namespace

bool wantsEventStream(std::string_view accept) {
    int stream = 0, others = 0;
    forEachWeighted(accept, [&](std::string_view type, int quality) {
        int& best = equalsIgnoreCase(type, "text/event-stream") ? stream : others;
        best = std::max(best, quality);
    });
    return stream > 0 && stream >= others;
}

std::string exportEvent(std::string_view workspace, const ExportVersionFiles& version) {
    const std::string tag = tagOf(version);
    std::tm utc{};
    const std::time_t seconds = version.changed.tv_sec;
    ::gmtime_r(&seconds, &utc);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return fmt::format(
        "id: {}\ndata: {{\"workspace\":{},\"etag\":{},\"size\":{},\"time\":\"{}\"}}\n\n", tag,
        jsonQuote(workspace), jsonQuote(tag), static_cast<long long>(version.file.size), time);
}

namespace {

// An open stream, between its turns.
struct EventStream {
    RequestLine line;  // its version; the views into the request are gone
    std::string workspace;
    std::string sent;  // the tag the client has: from its reconnection, then of each event sent
    ExportWaiters::Counted counted;
};

// Sends the client the version it has not had (after a quiet wait, a comment,
// which shows both ends the stream is alive), then parks the connection until
// the next version or the quiet time; true when parked. When the client has
// gone or the server stops, the stream ends, as a whole message, and false
// tells the connection to end with it. afterWait: empty on the stream's first
// turn, else whether the export changed.
Task<bool> goOnStreaming(ServerContext& context, ClientConnection& client,
                         std::shared_ptr<EventStream> stream, std::optional<bool> afterWait,
                         ResumeSession resume) {
    const auto goesOn = [&] { return !client.read.ended() && !context.waiters.stopped(); };
    bool open = true;
    if (afterWait == false && goesOn()) open = co_await sendPiece(client, stream->line, ":\n\n");
    while (open && goesOn()) {
        // Always the version there is now: a slow reader gets the latest, not each one between.
        auto version = context.backend.exportVersion(stream->workspace);
        if (version && tagOf(*version) != stream->sent) {
            open =
                co_await sendPiece(client, stream->line, exportEvent(stream->workspace, *version));
            stream->sent = tagOf(*version);
            metrics::countExportEvent();
            continue;
        }
        auto parking = context.waiters.park(
            client.shared_from_this(), stream->workspace, context.settings.eventStreamQuiet,
            [&] {
                // A version put in place since the look above woke nobody yet.
                auto now = context.backend.exportVersion(stream->workspace);
                return now && tagOf(*now) != stream->sent;
            },
            [&context, stream, resume](std::shared_ptr<ClientConnection> parked, bool changed) {
                ClientConnection& connection = *parked;
                asio::co_spawn(connection.socket.get_executor(),
                               resume(context, std::move(parked),
                                      goOnStreaming(context, connection, stream, changed, resume)),
                               asio::detached);
            });
        if (parking == ExportWaiters::Parking::Parked) co_return true;
    }
    if (open && stream->line.version == 11 && !client.read.ended()) {
        auto [ec, n] =
            co_await writeAll(client.socket, asio::buffer(std::string_view("0\r\n\r\n")));
        client.bodyBytes += n;
    }
    co_return false;
}

}  // namespace

Task<bool> streamExportEvents(ServerContext& context, ClientConnection& client,
                              const RequestLine& line, std::string_view method,
                              const std::string& workspace, const std::string& lastEventId,
                              ResumeSession resume) {
    std::string head;
    appendStatusLine(head, line.version, 200);
    head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: ";
    head += httpDateNow();
    head += line.version == 11 ? "\r\nTransfer-Encoding: chunked\r\n\r\n" : "\r\n\r\n";
    client.status = 200;
    client.answeredBy = AnsweredBy::Events;
    if (context.settings.logRequests) logLine("cached contentserver export: event stream start");
    auto [headError, headSent] = co_await writeAll(client.socket, asio::buffer(head));
    if (headError || method == "HEAD") co_return false;

    RequestLine kept = line;
    kept.target = kept.rawPath = kept.rawQuery = {};
    auto stream = std::make_shared<EventStream>(
        kept, workspace, lastEventId,
        ExportWaiters::Counted(context.waiters, workspace, metrics::WaiterKind::Stream));
    co_return co_await goOnStreaming(context, client, std::move(stream), std::nullopt, resume);
}

}  // namespace tolvrane::http
