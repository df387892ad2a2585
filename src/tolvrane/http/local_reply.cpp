/*
 * Formats and parses HTTP dates and writes the answers the proxy makes itself. Dates are read by
 * trying three layouts in turn, and the fields found become seconds through calendar arithmetic
 * that needs neither time zone nor locale. An answer's head is built in one string and sent by a
 * coroutine, which leaves the status and the count of body bytes written in the ClientConnection.
 * writeLocalReply frames its body with Content-Length so the connection can go on, while
 * rejectRequest lets the close mark the end. The one state kept between calls is a date string per
 * thread.
 */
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
    // tm_wday and tm_mon count from 0 and so index the tables directly; tm_year counts from 1900.
    // 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[gmt.tm_wday], gmt.tm_mday,
                       kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                       gmt.tm_sec);
}

namespace {

// Reads from the front of the text, as the three forms of a date need.
class DateReader {
  public:
    explicit DateReader(std::string_view text) : rest_(text) {}
    // A mismatch consumes nothing, but parts matched earlier stay consumed, so a failed layout
    // needs a new reader.
    bool literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }
    // Exactly n digits (a space first stands for a leading zero when allowed).
    bool digits(size_t n, int& value, bool spacePadded = false) {
        // Keeps rest_[i] below within the text. A failure further on leaves value partly written,
        // so it counts only when the result is true.
        if (rest_.size() < n) return false;
        value = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = rest_[i];
            // Only the first place may be blank: " 6" reads as 6, two spaces fail.
            if (c == ' ' && spacePadded && i == 0) continue;
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(n);
        return true;
    }
    // One of the names, by its index.
    template <size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (size_t i = 0; i < N; ++i) {
            if (rest_.starts_with(names[i])) {
                rest_.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool time(int& hour, int& minute, int& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
               digits(2, second);
    }
    bool done() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
long long daysFromCivil(long long year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    // Division rounds toward zero, so negative years are moved down first to keep yearOfEra within
    // 0 to 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    // March is month 0 here, and 153 is the length of five months from March on. 6 November: (153
    // * 8 + 2) / 5 + 6 - 1 = 250.
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1994-11-06: 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + dayOfEra - 719468;
}

// The month counts from 0, as DateReader::name gives it, and must be below 12 to index the table.
std::optional<long long> secondsOf(int year, int month, int day, int hour, int minute, int second) {
    static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February has 29 in the table, so the 29th is refused separately in common years. Second 60
    // is let through for leap seconds and counts as second 0 of the next minute.
    if (day < 1 || day > kDaysIn[month] || (month == 1 && day == 29 && !leap) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    return daysFromCivil(year, month + 1, day) * 86400 + hour * 3600LL + minute * 60LL + second;
}

}  // namespace

// The weekday must be a known name but is not compared with the date. Each layout writes all the
// numbers again before they are used, so leftovers of a failed one do no harm.
std::optional<long long> parseHttpDate(std::string_view text) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Sun, 06 Nov 1994 08:49:37 GMT
    DateReader fixdate(text);
    if (fixdate.name(kShortDays, weekday) && fixdate.literal(", ") && fixdate.digits(2, day) &&
        fixdate.literal(" ") && fixdate.name(kMonthNames, month) && fixdate.literal(" ") &&
        fixdate.digits(4, year) && fixdate.literal(" ") && fixdate.time(hour, minute, second) &&
        fixdate.literal(" GMT") && fixdate.done())
        return secondsOf(year, month, day, hour, minute, second);
    // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year below 70 is of this century.
    DateReader rfc850(text);
    // "Sunday" also begins with "Sun", but the first layout then fails at ", " and the text
    // arrives here whole.
    if (rfc850.name(kLongDays, weekday) && rfc850.literal(", ") && rfc850.digits(2, day) &&
        rfc850.literal("-") && rfc850.name(kMonthNames, month) && rfc850.literal("-") &&
        rfc850.digits(2, year) && rfc850.literal(" ") && rfc850.time(hour, minute, second) &&
        rfc850.literal(" GMT") && rfc850.done())
        return secondsOf(year < 70 ? 2000 + year : 1900 + year, month, day, hour, minute, second);
    // Sun Nov  6 08:49:37 1994
    DateReader asctime(text);
    if (asctime.name(kShortDays, weekday) && asctime.literal(" ") &&
        asctime.name(kMonthNames, month) && asctime.literal(" ") && asctime.digits(2, day, true) &&
        asctime.literal(" ") && asctime.time(hour, minute, second) && asctime.literal(" ") &&
        asctime.digits(4, year) && asctime.done())
        return secondsOf(year, month, day, hour, minute, second);
    return std::nullopt;
}

// The reference is to this thread's string, which a later call may rewrite: copy it before a
// coroutine suspends.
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
    // Enough for any 32-bit int, whose longest text has 11 characters.
    char digits[12];
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    head.append(digits, end);
    head += ' ';
    // Beast's text for a code it does not know; 299 becomes "299 status code 299" instead.
    if (reason == "<unknown-status>") {
        head += "status code ";
        head.append(digits, end);
    } else {
        head.append(reason);
    }
    head += "\r\n";
}

// The given headers go in unchanged, so each must end with its own CRLF. The body is not copied
// and must stay alive until the write completes.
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
    // HTTP/1.1 connections persist by default, so only a close is announced there; HTTP/1.0 needs
    // keep-alive spelled out.
    if (!line.keepAlive) {
        head += "Connection: close\r\n";
    } else if (line.version == 10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    // With line.head set no body is sent, yet Content-Length above still gives its size, as an
    // answer to HEAD may.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              asio::buffer(line.head ? std::string_view() : body)};
    auto [ec, n] = co_await writeAll(client.socket, buffers);
    // n covers head and body together; a write that broke off within the head counts as no body
    // bytes.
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
    // Parsing stops at the space, so "431 Request Header Fields Too Large" stores 431.
    std::from_chars(status.data(), status.data() + status.size(), client.status);
    auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(text), kAwait);
    // The text ends with the status as its body, so the difference of the two sizes is the head's
    // length.
    client.bodyBytes = n > text.size() - status.size() ? n - (text.size() - status.size()) : 0;
}

// header_limit also comes from MessageParser when storing a field fails, so that is answered with
// 431 too.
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
    // Ends at the first read error, end of stream included, or once 16 MiB have come; the last
    // read may pass that by less than the scratch size.
    for (size_t total = 0; total < (16 << 20);) {
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(scratch), kAwait);
        if (ec) break;
        total += n;
    }
}

// The message goes to the log only; the client sees just the status.
Task<bool> error(ClientConnection& client, const RequestLine& line, int status,
                 std::string_view message) {
    logf("{}\t{}\t{}", status, line.target, message);
    co_return co_await writeLocalReply(client, line, status, {}, {});
}

}  // namespace tolvrane::http
