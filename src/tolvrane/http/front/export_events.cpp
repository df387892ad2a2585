#include "tolvrane/http/front/export_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "tolvrane/base/json_writer.hpp"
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
    const std::time_t seconds = version.file.modified.tv_sec;
    ::gmtime_r(&seconds, &utc);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return fmt::format(
        "id: {}\ndata: {{\"workspace\":{},\"etag\":{},\"size\":{},\"time\":\"{}\"}}\n\n", tag,
        jsonQuote(workspace), jsonQuote(tag), static_cast<long long>(version.file.size), time);
}

Task<bool> streamExportEvents(ServerContext& context, ClientConnection& client,
                              const RequestLine& line, std::string_view method,
                              const std::string& workspace, const std::string& lastEventId,
                              LogBatch& lines) {
    std::string head;
    appendStatusLine(head, line.version, 200);
    head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: ";
    head += httpDateNow();
    head += line.version == 11 ? "\r\nTransfer-Encoding: chunked\r\n\r\n" : "\r\n\r\n";
    client.status = 200;
    lines.add("cached contentserver export: event stream start");
    lines.flush();
    auto [headError, headSent] = co_await writeAll(client.socket, asio::buffer(head));
    if (headError || method == "HEAD") co_return false;

    // The tag the client has: from its reconnection, then of each event sent.
    std::string sent = lastEventId;
    ExportWaiters::Counted counted(context.waiters, workspace, metrics::WaiterKind::Stream);
    bool open = true;
    while (open && !client.read.ended() && !context.waiters.stopped()) {
        // Always the version there is now: a slow reader gets the latest, not each one between.
        auto version = context.backend.exportVersion(workspace);
        if (version && tagOf(*version) != sent) {
            open = co_await sendPiece(client, line, exportEvent(workspace, *version));
            sent = tagOf(*version);
            metrics::countExportEvent();
            continue;
        }
        const bool changed = co_await context.waiters.wait(
            client, workspace, context.settings.eventStreamQuiet, [&] {
                // A version put in place since the look above woke nobody yet.
                auto now = context.backend.exportVersion(workspace);
                return now && tagOf(*now) != sent;
            });
        // Nothing new for a while: a comment shows both ends the stream is alive.
        if (!changed && !client.read.ended() && !context.waiters.stopped())
            open = co_await sendPiece(client, line, ":\n\n");
    }
    // The server stops: the stream ends cleanly, as a whole message.
    if (open && line.version == 11 && !client.read.ended())
        co_await writeAll(client.socket, asio::buffer(std::string_view("0\r\n\r\n")));
    co_return false;
}

}  // namespace tolvrane::http
