#include "tolvrane/http/local_reply.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/write.hpp>
#include <charconv>
#include <ctime>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/deadline.hpp"
#include "tolvrane/http/write_now.hpp"

namespace tolvrane::http {

std::string httpDate(long long secondsSinceEpoch) {
    std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm gmt{};
    gmtime_r(&t, &gmt);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[gmt.tm_wday], gmt.tm_mday,
                       kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                       gmt.tm_sec);
}

const std::string& httpDateNow() {
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedSecond = now;
        cached = httpDate(now);
    }
    return cached;
}

void appendStatusLine(std::string& head, int version, int status) {
    if (status == 200) {  // most answers: no lookup of the reason
        head += version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
        return;
    }
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char digits[12];
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    head.append(digits, end);
    head += ' ';
    if (reason == "<unknown-status>") {
        head += "status code ";
        head.append(digits, end);
    } else {
        head.append(reason);
    }
    head += "\r\n";
}

Task<bool> writeLocalReply(ClientConnection& client, const RequestLine& line, int status,
                           std::string_view headers, std::string_view body,
                           std::string_view contentType) {
    client.status = status;
    std::string head;
    head.reserve(headers.size() + contentType.size() + 128);
    appendStatusLine(head, line.version, status);
    head.append(headers);
    head += "Content-Type: ";
    head.append(contentType);
    head += "\r\nDate: " + httpDateNow() + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    if (!line.keepAlive) {
        head += "Connection: close\r\n";
    } else if (line.version == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              asio::buffer(line.head ? std::string_view() : body)};
    auto [ec, n] = co_await writeAll(client.socket, buffers);
    client.bodyBytes = n > head.size() ? n - head.size() : 0;
    co_return !ec;
}

Task<void> rejectRequest(ClientConnection& client, std::string_view status) {
    std::string text = "HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       std::string(status);
    // The rest of what the client sends is read and dropped for a moment, so
    // closing with unread bytes does not reset the connection under the answer.
    client.lingerOnClose = true;
    std::from_chars(status.data(), status.data() + status.size(), client.status);
    auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(text), kAwait);
    client.bodyBytes = n > text.size() - status.size() ? n - (text.size() - status.size()) : 0;
}

std::optional<std::string_view> unreadableRequestStatus(const error_code& readError) {
    if (readError == bhttp::error::header_limit || readError == bhttp::error::buffer_overflow)
        return "431 Request Header Fields Too Large";
    if (readError == bhttp::error::end_of_stream || readError == asio::error::eof ||
        readError == asio::error::connection_reset || readError == asio::error::operation_aborted)
        return std::nullopt;
    return "400 Bad Request";
}

Task<void> drainBeforeClose(ClientConnection& client) {
    Deadline deadline(client.socket, std::chrono::seconds(2));
    std::array<char, size_t{16} * 1024> scratch;
    for (size_t total = 0; total < (16 << 20);) {
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(scratch), kAwait);
        if (ec) break;
        total += n;
    }
}

Task<bool> error(ClientConnection& client, const RequestLine& line, int status,
                 std::string_view message) {
    logf("{}\t{}\t{}", status, line.target, message);
    co_return co_await writeLocalReply(client, line, status, {}, {});
}

}  // namespace tolvrane::http
