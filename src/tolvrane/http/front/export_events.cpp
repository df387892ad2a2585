#include "tolvrane/http/front/export_events.hpp"

#include <fmt/format.h>

#include <ctime>

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/write_now.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

using namespace std::chrono_literals;

// The q-value of one media range ("type/subtype;q=0.5"), 1 when it names none.
double qualityOf(std::string_view range) {
    double quality = 1;
    for (std::string_view parameter : splitOn(range, ';')) {
        parameter = trimSpaces(parameter);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
            parameter[1] != '=')
            continue;
        char* end = nullptr;
        const std::string value(parameter.substr(2));
        quality = std::strtod(value.c_str(), &end);
        if (end == value.c_str()) quality = 0;
    }
    return quality;
}

// The tag of the plain export, as its ETag carries it.
std::string tagOf(const ExportVersionFiles& version) { return "\"" + version.digest + "\""; }

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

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
    double stream = 0, others = 0;
    for (std::string_view range : splitOn(accept, ',')) {
        std::string_view type = trimSpaces(range.substr(0, range.find(';')));
        if (type.empty()) continue;
        const double quality = qualityOf(range);
        if (equalsIgnoreCase(type, "text/event-stream")) {
            stream = std::max(stream, quality);
        } else {
            others = std::max(others, quality);
        }
    }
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
        jsonString(workspace), jsonString(tag), static_cast<long long>(version.file.size), time);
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
    struct Counted {
        Counted() { metrics::addExportWaiters(1, metrics::WaiterKind::Stream); }
        ~Counted() { metrics::addExportWaiters(-1, metrics::WaiterKind::Stream); }
    } counted;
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
            workspace, context.settings.eventStreamQuiet, [&](ExportWaiters::Wait& wait) {
                client.read.start(client.socket, client.buffer);
                client.read.endWaitOnEnd(&wait.timer());
                // A version put in place since the look above woke nobody yet.
                auto now = context.backend.exportVersion(workspace);
                return now && tagOf(*now) != sent;
            });
        client.read.endWaitOnEnd(nullptr);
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
