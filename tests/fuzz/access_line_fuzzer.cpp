// Writes one answer's access log line in both formats from arbitrary request
// and answer facts, and reads each back: a combined line by its grammar, a
// JSON line with a JSON parser. Each must be one line that tells the same
// facts; any other outcome aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "combined_line.hpp"
#include "tolvrane/http/front/access_line.hpp"

namespace {

using tolvrane::http::AccessEntry;
using tolvrane::http::AnsweredBy;

// Ends the process through abort, which libFuzzer reports as a crash and keeps the input for. The
// length goes to the format because a string_view need not end in a null byte.
[[noreturn]] void mismatch(const char* what, std::string_view line) {
    std::fprintf(stderr, "access line: %s\n%.*s\n", what, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

// Returns only when the condition holds, so later code may build on it: checkCombined dereferences
// its parse result right after checking that there is one. Unlike assert, it also works in builds
// that define NDEBUG.
void check(bool holds, const char* what, std::string_view line) {
    if (!holds) mismatch(what, line);
}

// What a JSON text holds for the bytes: each byte that does not begin a
// well-formed UTF-8 sequence (Unicode table 3-7) stands for U+FFFD.
std::string asJsonReadsIt(std::string_view bytes) {
    std::string out;
    // The bytes E2 82 41 show the stepping: E2 asks for three bytes but 41 is no continuation, so
    // it gives one U+FFFD and i moves by one; 82 cannot begin a sequence and gives another; 41 is
    // copied as A.
    for (size_t i = 0; i < bytes.size();) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for the bytes no branch takes, 80 to C1 and F5 to FF, which can never begin a
        // sequence.
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            n = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate.
            lo = b0 == 0xE0 ? 0xA0 : 0x80;
            hi = b0 == 0xED ? 0x9F : 0xBF;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
            lo = b0 == 0xF0 ? 0x90 : 0x80;
            hi = b0 == 0xF4 ? 0x8F : 0xBF;
        }
        // The length is tested before the loop reads ahead, so a sequence cut off by the end of
        // the text counts as malformed and is not read past.
        bool wellFormed = n > 0 && i + n <= bytes.size();
        for (size_t k = 1; wellFormed && k < n; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            wellFormed = b >= (k == 1 ? lo : 0x80) && b <= (k == 1 ? hi : 0xBF);
        }
        if (wellFormed) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Bytes the parser of a request line admits in a method and a target: no
// space or control byte (a target may hold bytes above 0x7E).
std::string requestLineText(FuzzedDataProvider& in, bool target) {
    std::string text = in.ConsumeRandomLengthString(300);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bad bytes are replaced, not refused, so the input stays usable. Quotes and backslashes
        // get through, and an empty text stays empty, which for the method means there was no
        // request line.
        if (byte <= 0x20 || byte == 0x7F || (!target && byte > 0x7E)) c = '_';
    }
    return text;
}

// An address as the listener writes it: digits, hex letters, dots and colons.
std::string remoteText(FuzzedDataProvider& in) {
    static constexpr std::string_view kChars = "0123456789abcdef.:";
    std::string text = in.ConsumeRandomLengthString(45);
    // The remainder maps any byte onto the 18 characters: byte 65 gives index 11, a b. The result
    // need not be a valid address.
    for (char& c : text) c = kChars[static_cast<unsigned char>(c) % kChars.size()];
    return text.empty() ? "127.0.0.1" : text;
}

// What a duration shows in milliseconds, rounded half up, nothing below zero.
uint64_t shownMilliseconds(std::chrono::nanoseconds span) {
    // Must come before the cast, which would turn a negative count into a huge one.
    if (span.count() <= 0) return 0;
    const auto count = static_cast<uint64_t>(span.count());
    // 1,499,999 ns gives 1 and 1,500,000 ns gives 2.
    return count / 1'000'000 + (count % 1'000'000 >= 500'000 ? 1 : 0);
}

// 2026-12-17T22:21:01+00:00
bool isRfc3339Time(const nlohmann::json& time) {
    // In the shape a 0 stands for any digit and the + for either sign; the other characters stand
    // for themselves. Digits are not held to calendar ranges.
    static constexpr std::string_view kShape = "0000-00-00T00:00:00+00:00";
    // A missing member arrives here as null and fails, before get_ref could throw on the wrong
    // type.
    if (!time.is_string()) return false;
    const std::string& text = time.get_ref<const std::string&>();
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0'   ? !digit
            : kShape[i] == '+' ? text[i] != '+' && text[i] != '-'
                               : text[i] != kShape[i])
            return false;
    }
    return true;
}

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

void checkCombined(const AccessEntry& entry, const std::string& line, const std::string& request) {
    // The first newline must also be the last byte, so one that slipped in unescaped from a
    // client's text fails here.
    check(line.find('\n') == line.size() - 1, "combined: not one line", line);
    const auto parsed =
        testsupport::parseCombinedLine(std::string_view(line).substr(0, line.size() - 1));
    check(parsed.has_value(), "combined: breaks the grammar", line);
    check(parsed->remote == entry.remote, "combined: remote", line);
    check(parsed->user == orDash(std::string(entry.request.user)), "combined: user", line);
    check(parsed->request == request, "combined: request", line);
    check(parsed->status == static_cast<uint64_t>(entry.status), "combined: status", line);
    check(parsed->bytes == entry.bytes, "combined: bytes", line);
    check(parsed->referer == orDash(std::string(entry.request.referer)), "combined: referer", line);
    check(parsed->userAgent == orDash(std::string(entry.request.userAgent)), "combined: user agent",
          line);
    // Compared exactly, in whole milliseconds; the JSON check needs a tolerance because it reads a
    // double.
    check(parsed->milliseconds == shownMilliseconds(entry.took), "combined: seconds", line);
    check(parsed->answeredBy == tolvrane::answeredByName(entry.answeredBy), "combined: answered by",
          line);
}

void checkJson(const AccessEntry& entry, const std::string& line) {
    check(line.find('\n') == line.size() - 1, "json: not one line", line);
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // fails the next check.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    check(parsed.is_object(), "json: not an object", line);
    // The whole object is rebuilt from the entry and compared at once, so a missing, extra or
    // altered member fails alike.
    nlohmann::json expected = nlohmann::json::object();
    // With always false, an empty value means the member must be absent, not an empty string.
    const auto text = [&](const char* key, std::string_view value, bool always) {
        if (always || !value.empty()) expected[key] = asJsonReadsIt(value);
    };
    const tolvrane::http::RequestFacts& request = entry.request;
    const auto member = [&](const char* key) {
        // The lookup on a const object requires the key to exist, hence the test first.
        return parsed.contains(key) ? parsed[key] : nullptr;
    };
    check(isRfc3339Time(member("time")), "json: time", line);
    expected["time"] = member("time");
    text("remote", entry.remote, true);
    text("user", request.user, false);
    if (!request.method.empty()) {
        text("method", request.method, true);
        text("target", request.target, true);
        expected["protocol"] = request.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }
    expected["status"] = entry.status;
    expected["bytes"] = entry.bytes;
    text("referer", request.referer, false);
    text("userAgent", request.userAgent, false);
    // Copied from the line and judged by near below. If the line lacks it, null is expected here
    // and the comparison fails.
    expected["seconds"] = member("seconds");
    expected["answeredBy"] = tolvrane::answeredByName(entry.answeredBy);
    text("workspace", request.workspace, false);
    if (entry.upstream) expected["upstreamSeconds"] = member("upstreamSeconds");
    // Equality also proves that the members looked up below exist.
    check(parsed == expected, "json: other members", line);
    // Three decimals, rounded: within half a millisecond and a double's rounding.
    const auto near = [](const nlohmann::json& shown, std::chrono::nanoseconds span) {
        if (!shown.is_number()) return false;
        const double exact =
            std::chrono::duration<double>(std::max(span, std::chrono::nanoseconds(0))).count();
        // A span of 1.2345 s may show as 1.234 or 1.235. The relative part matters for huge spans:
        // near 9.2e9 s, neighbouring doubles lie about 2e-6 apart.
        return std::abs(shown.get<double>() - exact) <= 0.0005 + exact * 1e-15;
    };
    check(near(parsed["seconds"], entry.took), "json: seconds", line);
    if (entry.upstream)
        check(near(parsed["upstreamSeconds"], *entry.upstream), "json: upstream seconds", line);
}

}  // namespace

// The order of the Consume calls decides what each input byte means, so changing it gives saved
// inputs another meaning. Once the data runs out they return empty texts and lowest values, so any
// size works.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string remote = remoteText(in);
    const std::string method = requestLineText(in, false);
    const std::string target = requestLineText(in, true);
    const int version = in.ConsumeBool() ? 10 : 11;
    // The user as the session finds it, from an Authorization field's value, or any text.
    const bool fromAuthorization = in.ConsumeBool();
    const std::string user = fromAuthorization
                                 ? tolvrane::http::basicUser(in.ConsumeRandomLengthString(2000))
                                 : in.ConsumeRandomLengthString(2000);
    const std::string referer = in.ConsumeRandomLengthString(2000);
    const std::string userAgent = in.ConsumeRandomLengthString(2000);
    const std::string workspace = in.ConsumeRandomLengthString(300);
    AccessEntry entry;
    entry.remote = remote;
    entry.request = {method, target, version, user, referer, userAgent, workspace};
    entry.status = in.ConsumeIntegralInRange(0, 999);
    // A body no larger than a file can be: the JSON line writes it as a signed number.
    entry.bytes = in.ConsumeIntegralInRange<uint64_t>(0, INT64_MAX);
    // Takes the full signed range; both checks expect a negative span to show as zero.
    entry.took = std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>());
    entry.answeredBy =
        in.PickValueInArray({AnsweredBy::Pass, AnsweredBy::Export, AnsweredBy::ExportFirstFetch,
                             AnsweredBy::Export304, AnsweredBy::Wait, AnsweredBy::Events,
                             AnsweredBy::Invalidation, AnsweredBy::Redirect, AnsweredBy::Local});
    if (in.ConsumeBool()) entry.upstream = std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>());
    // The upper bound keeps the UTC year at four digits, as the fixed length of kShape needs.
    const std::time_t now = in.ConsumeIntegralInRange<std::time_t>(0, 253402300799);  // to 9999

    // Without a method the whole request is a dash, even if the target has bytes; checkJson
    // likewise expects no method, target or protocol then.
    const std::string request =
        method.empty() ? "-" : method + " " + target + (version == 10 ? " HTTP/1.0" : " HTTP/1.1");
    std::string line;
    tolvrane::http::appendCombinedLine(line, entry, now);
    checkCombined(entry, line, request);
    // The writers append, so without this the JSON check would meet the combined line's newline
    // first.
    line.clear();
    tolvrane::http::appendJsonLine(line, entry, now);
    checkJson(entry, line);
    return 0;
}
