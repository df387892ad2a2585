/*
 * Turns an answered request into a log line appended to the caller's string, in the combined
 * format or as a JSON object, and takes the user name out of a Basic authorization. Both formats
 * read their time text from a cache per thread, which needs no lock. The combined line escapes the
 * request's texts here and puts a dash for absent ones, while the JSON line gives them to
 * JsonWriter as they are and leaves absent keys out.
 */
#include "tolvrane/http/front/access_line.hpp"

#include <charconv>

#include "tolvrane/base/base64.hpp"
#include "tolvrane/base/json_writer.hpp"
#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

namespace {

// The time as both formats write it, made once a second per thread.
struct LineTimes {
    std::time_t second = -1;
    std::string local;    // 17/Dec/2026:22:21:01 +0000
    std::string rfc3339;  // 2026-12-17T22:21:01+00:00
};

// The result refers to the thread's cache, and a later call for another second rewrites it, so use
// or copy the text before then.
const LineTimes& lineTimes(std::time_t now) {
    thread_local LineTimes times;
    if (times.second != now) {
        std::tm local{};
        localtime_r(&now, &local);
        char text[64];
        times.local.assign(text, std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S %z", &local));
        // %z gives the offset without a colon, so one goes in before the last two digits: +0130
        // becomes +01:30.
        std::string iso(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local));
        // RFC 3339 writes the offset with a colon.
        if (iso.size() >= 5) iso.insert(iso.size() - 2, 1, ':');
        times.rfc3339 = std::move(iso);
        times.second = now;
    }
    return times;
}

// Client text as nginx escapes it in its log: quotes, backslashes, control
// bytes and bytes above 0x7E as \xHH, so no text can end a field or a line.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // A plain char above 0x7F may be negative and would index outside kHex. A line feed, 0x0A,
        // splits into 0 and 10 and is written \x0A.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte > 0x7E) {
            const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
            out.append(escaped, sizeof escaped);
        } else {
            out.push_back(c);
        }
    }
}

// A field of the combined format: "-" when absent.
void appendOrDash(std::string& out, std::string_view text) {
    if (text.empty()) {
        out.push_back('-');
    } else {
        appendEscaped(out, text);
    }
}

void appendNumber(std::string& out, uint64_t n) {
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error needs
    // no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

double seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration<double>(std::max(span, std::chrono::nanoseconds(0))).count();
}

// Seconds with three decimals, rounded, in integers: a line per request has
// no time for a float's formatting. The half is added to the remainder, so
// the longest span cannot overflow.
void appendSeconds(std::string& out, std::chrono::nanoseconds span) {
    const auto nanos = static_cast<uint64_t>(std::max<int64_t>(0, span.count()));
    // 1,234,567,890 ns is 1234 ms with 567,890 ns over, which rounds up to 1235 and is written
    // 1.235. Rounding carries into the seconds too: 999,500,000 ns gives 1.000.
    const uint64_t millis = nanos / 1'000'000 + (nanos % 1'000'000 >= 500'000 ? 1 : 0);
    appendNumber(out, millis / 1000);
    const char decimals[] = {'.', static_cast<char>('0' + millis / 100 % 10),
                             static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
    out.append(decimals, sizeof decimals);
}

std::string_view protocol(int version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace

std::string basicUser(std::string_view authorization) {
    if (authorization.size() < 6 || !equalsIgnoreCase(authorization.substr(0, 6), "Basic "))
        return {};
    std::optional<std::string> decoded = decodeBase64(trimSpaces(authorization.substr(6)));
    if (!decoded) return {};
    // Without a colon, find gives npos and min keeps the whole text as the name. ann:pw gives ann,
    // and :pw gives an empty name, which the log lines treat as no user.
    decoded->resize(std::min(decoded->find(':'), decoded->size()));
    return std::move(*decoded);
}

void appendCombinedLine(std::string& out, const AccessEntry& entry, std::time_t now) {
    const RequestFacts& request = entry.request;
    out.append(entry.remote);
    out += " - ";
    appendOrDash(out, request.user);
    out += " [";
    out += lineTimes(now).local;
    out += "] \"";
    // An empty method means no request line was read, so the quoted field is a lone dash.
    if (request.method.empty()) {
        out.push_back('-');
    } else {
        appendEscaped(out, request.method);
        out.push_back(' ');
        appendEscaped(out, request.target);
        out.push_back(' ');
        out += protocol(request.version);
    }
    out += "\" ";
    appendNumber(out, static_cast<uint64_t>(entry.status));
    out.push_back(' ');
    appendNumber(out, entry.bytes);
    out += " \"";
    appendOrDash(out, request.referer);
    out += "\" \"";
    appendOrDash(out, request.userAgent);
    out += "\" ";
    appendSeconds(out, entry.took);
    out.push_back(' ');
    out += answeredByName(entry.answeredBy);
    out.push_back('\n');
}

void appendJsonLine(std::string& out, const AccessEntry& entry, std::time_t now) {
    const RequestFacts& request = entry.request;
    JsonWriter json;
    json.beginObject();
    json.key("time").string(lineTimes(now).rfc3339);
    json.key("remote").string(entry.remote);
    if (!request.user.empty()) json.key("user").string(request.user);
    // These three keys come or go together: version holds 11 by default, so on its own it would
    // claim a protocol for a request line that was never read.
    if (!request.method.empty()) {
        json.key("method").string(request.method);
        json.key("target").string(request.target);
        json.key("protocol").string(protocol(request.version));
    }
    json.key("status").integer(entry.status);
    json.key("bytes").integer(static_cast<int64_t>(entry.bytes));
    if (!request.referer.empty()) json.key("referer").string(request.referer);
    if (!request.userAgent.empty()) json.key("userAgent").string(request.userAgent);
    json.key("seconds").decimal(seconds(entry.took));
    json.key("answeredBy").string(answeredByName(entry.answeredBy));
    if (!request.workspace.empty()) json.key("workspace").string(request.workspace);
    // Tested as an optional and not by its value, so a measured time of zero is still written.
    if (entry.upstream) json.key("upstreamSeconds").decimal(seconds(*entry.upstream));
    json.endObject();
    // The object is built apart and appended once it is complete, so an exception while building
    // it leaves no partial line in out.
    out += json.text();
    out.push_back('\n');
}

}  // namespace tolvrane::http
