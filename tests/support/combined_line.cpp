/*
 * Turns an access log line into its fields in one strict pass. The parser drives a cursor over the
 * text and gives up at the first piece that doesn't fit, so there is a result only when the whole
 * line has been used up. User and time are read as one piece and split from the right, because the
 * time has a fixed length and the user has not.
 */
#include "combined_line.hpp"

#include <array>

namespace testsupport {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-case hex gives -1, so \x0A is read as an escape and \x0a is refused.
int upperHexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks the line left to right; every step consumes or fails.
class Reader {
  public:
    explicit Reader(std::string_view text) : rest_(text) {}

    bool done() const { return rest_.empty(); }

    bool literal(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    // Escaped client text up to the delimiter, which is consumed too.
    std::optional<std::string> escapedUntil(std::string_view delimiter) {
        std::string out;
        // The delimiter is looked for in the raw text, before escapes are undone, so a quote
        // written as \x22 can't end the field.
        while (!rest_.starts_with(delimiter)) {
            if (rest_.empty()) return std::nullopt;
            const auto byte = static_cast<unsigned char>(rest_.front());
            if (byte == '\\') {
                if (rest_.size() < 4 || rest_[1] != 'x') return std::nullopt;
                const int high = upperHexValue(rest_[2]);
                const int low = upperHexValue(rest_[3]);
                if (high < 0 || low < 0) return std::nullopt;
                // \x22 gives 2 * 16 + 2 = 34, a quote, which passes the check below. \x41 gives
                // 65, the letter A, which is refused because it could have stood bare.
                const auto value = static_cast<unsigned char>(high * 16 + low);
                // Only what must be escaped is.
                if (value != '"' && value != '\\' && value >= 0x20 && value <= 0x7E)
                    return std::nullopt;
                out.push_back(static_cast<char>(value));
                rest_.remove_prefix(4);
                continue;
            }
            // A quote that doesn't begin the delimiter ends up here and fails the field.
            if (byte == '"' || byte < 0x20 || byte > 0x7E) return std::nullopt;
            out.push_back(rest_.front());
            rest_.remove_prefix(1);
        }
        rest_.remove_prefix(delimiter.size());
        return out;
    }

    std::optional<uint64_t> number() {
        uint64_t value = 0;
        size_t digits = 0;
        while (digits < rest_.size() && isDigit(rest_[digits])) {
            const uint64_t digit = static_cast<uint64_t>(rest_[digits] - '0');
            // Tests that value * 10 + digit fits without computing it. After 1844674407370955161 a
            // digit 5 gives exactly UINT64_MAX and passes, while a 6 fails.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++digits;
        }
        // No sign, no leading zero.
        if (digits == 0 || (digits > 1 && rest_[0] == '0')) return std::nullopt;
        rest_.remove_prefix(digits);
        return value;
    }

    // Characters of the set, at least one.
    std::optional<std::string> run(bool (*inSet)(char)) {
        size_t n = 0;
        while (n < rest_.size() && inSet(rest_[n])) ++n;
        if (n == 0) return std::nullopt;
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

    std::optional<std::string> take(size_t n) {
        if (rest_.size() < n) return std::nullopt;
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

  private:
    std::string_view rest_;
};

// DD/Mon/YYYY:HH:MM:SS +HHMM
bool isLogTime(std::string_view time) {
    // In the shape, 0 stands for any digit and + for either sign; the three characters of the
    // month are passed over in the loop and looked up afterwards. Only the form is checked, so a
    // day of 99 passes.
    static constexpr std::string_view kShape = "00/Mon/0000:00:00:00 +0000";
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (time.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0'   ? !isDigit(time[i])
            : kShape[i] == '+' ? time[i] != '+' && time[i] != '-'
            : i >= 3 && i < 6  ? false
                               : time[i] != kShape[i])
            return false;
    }
    const std::string_view month = time.substr(3, 3);
    for (std::string_view each : kMonths)
        if (month == each) return true;
    return false;
}

// A space isn't in the set, so the run for the remote stops just before " - ".
bool isRemoteChar(char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; }
bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }

}  // namespace

std::optional<CombinedLine> parseCombinedLine(std::string_view line) {
    Reader in(line);
    CombinedLine out;
    auto remote = in.run(isRemoteChar);
    if (!remote || !in.literal(" - ")) return std::nullopt;
    out.remote = std::move(*remote);
    // The user holds no bare quote, so the first "] \"" closes the time.
    auto userAndTime = in.escapedUntil("] \"");
    // 28 is the two characters of " [" plus the 26 of the time. With fewer, the subtractions below
    // would wrap round.
    if (!userAndTime || userAndTime->size() < 28) return std::nullopt;
    const size_t timeAt = userAndTime->size() - 26;
    // For a user bob the piece is 3 + 2 + 26 = 31 long, so timeAt is 5, " [" is expected at 3 and
    // the user is the first 3 characters. Counting from the end lets a user contain " [" itself.
    if (userAndTime->compare(timeAt - 2, 2, " [") != 0) return std::nullopt;
    out.user = userAndTime->substr(0, timeAt - 2);
    out.time = userAndTime->substr(timeAt);
    if (out.user.empty() || !isLogTime(out.time)) return std::nullopt;
    auto request = in.escapedUntil("\" ");
    // From here each step runs only if the one before it succeeded, so decimals being set proves
    // that every earlier value is set too.
    auto status = request ? in.number() : std::nullopt;
    auto bytes = status && in.literal(" ") ? in.number() : std::nullopt;
    auto referer = bytes && in.literal(" \"") ? in.escapedUntil("\" \"") : std::nullopt;
    auto userAgent = referer ? in.escapedUntil("\" ") : std::nullopt;
    auto seconds = userAgent ? in.number() : std::nullopt;
    auto decimals = seconds && in.literal(".") ? in.take(3) : std::nullopt;
    // take accepts any three characters, so the digits are checked here, before stoi sees them.
    if (!decimals || !isDigit((*decimals)[0]) || !isDigit((*decimals)[1]) ||
        !isDigit((*decimals)[2]) || !in.literal(" "))
        return std::nullopt;
    auto answeredBy = in.run(isNameChar);
    if (!answeredBy || !in.done()) return std::nullopt;
    if (request->empty() || referer->empty() || userAgent->empty()) return std::nullopt;
    // Leaves room for seconds * 1000 plus at most 999 in 64 bits.
    if (*seconds > UINT64_MAX / 1000 - 1) return std::nullopt;
    out.request = std::move(*request);
    out.status = *status;
    out.bytes = *bytes;
    out.referer = std::move(*referer);
    out.userAgent = std::move(*userAgent);
    // 12.045 gives 12 * 1000 + 45 = 12045; stoi reads base ten, so the leading zero is harmless.
    out.milliseconds = *seconds * 1000 + static_cast<uint64_t>(std::stoi(*decimals));
    out.answeredBy = std::move(*answeredBy);
    return out;
}

}  // namespace testsupport
