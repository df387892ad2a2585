/*
 * Turns a text such as "1h30m" into a signed count of nanoseconds. After an optional sign,
 * parseDuration takes pairs of number and unit off the front until the text is used up, adds them
 * to an unsigned total and applies the sign last. The total is unsigned because the magnitude 2^63
 * is allowed for a negative duration but does not fit a positive int64_t.
 */
#include "tolvrane/base/duration.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "tolvrane/base/text.hpp"

namespace tolvrane {

namespace {

constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

std::string invalid(std::string_view original) {
    return "time: invalid duration " + quoteText(original);
}

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parseDuration(std::string_view text) {
    // The whole input is kept for the error texts, since text shrinks as it is parsed.
    const std::string_view original = text;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Only a bare zero may go without a unit; "-0" and "+0" pass too, as the sign is gone by now.
    if (text == "0") return std::chrono::nanoseconds{0};
    if (text.empty()) return std::unexpected(invalid(original));

    constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude limit of a signed 64-bit count
    uint64_t total = 0;
    while (!text.empty()) {
        if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) {
            return std::unexpected(invalid(original));
        }
        // Integer part.
        uint64_t whole = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Tested before the multiplication, because a wrapped product could look small again.
            // A number that passes here still fits 64 bits after the next digit, so the second
            // test can catch a result just above 2^63. The flag stays set while the remaining
            // digits are read.
            if (whole > (kMax - 1) / 10) overflow = true;
            whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
            if (whole > kMax) overflow = true;
            ++i;
        }
        if (overflow) return std::unexpected(invalid(original));
        bool hadWhole = i > 0;
        // Fraction: digits beyond the precision of the scale are dropped.
        uint64_t fraction = 0;
        // Ten to the number of fraction digits kept, so fraction / scale is the part after the
        // point.
        double scale = 1;
        bool hadFraction = false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            size_t start = i;
            bool saturated = false;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                if (!saturated) {
                    // Once another digit might not fit, later ones are stepped over but not
                    // counted, so the unit is still found right after them.
                    if (fraction > (kMax - 1) / 10) {
                        saturated = true;
                    } else {
                        fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
                        scale *= 10;
                    }
                }
                ++i;
            }
            hadFraction = i > start;
        }
        // "1." and ".5" are numbers, but a lone "." has no digit on either side.
        if (!hadWhole && !hadFraction) return std::unexpected(invalid(original));
        text.remove_prefix(i);

        size_t unitEnd = 0;
        // A unit runs up to the next digit or point, which splits "1h30m" after the h. A space
        // counts as part of the unit, so "1h 30m" fails on the unknown unit "h ".
        while (unitEnd < text.size() && text[unitEnd] != '.' &&
               !(text[unitEnd] >= '0' && text[unitEnd] <= '9')) {
            ++unitEnd;
        }
        if (unitEnd == 0) {
            return std::unexpected("time: missing unit in duration " + quoteText(original));
        }
        std::string_view unitText = text.substr(0, unitEnd);
        text.remove_prefix(unitEnd);
        // No factor in kUnits is zero, so zero can stand for a unit that was not found.
        uint64_t unit = 0;
        for (const auto& [name, factor] : kUnits) {
            if (name == unitText) unit = factor;
        }
        if (unit == 0) {
            return std::unexpected("time: unknown unit " + quoteText(unitText) + " in duration " +
                                   quoteText(original));
        }
        // Dividing the limit tests the product without computing it, so the multiplication below
        // cannot wrap.
        if (whole > kMax / unit) return std::unexpected(invalid(original));
        uint64_t value = whole * unit;
        if (fraction > 0) {
            // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to the whole hour's 3.6e12. The cast
            // drops any part of a nanosecond, so "0.5ns" adds nothing.
            value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                           (static_cast<double>(unit) / scale));
            if (value > kMax) return std::unexpected(invalid(original));
        }
        total += value;
        if (total > kMax) return std::unexpected(invalid(original));
    }
    if (total > kMax - 1 && !negative) return std::unexpected(invalid(original));
    // -2^63 is representable, its positive counterpart is not.
    int64_t signedTotal = negative ? (total == kMax ? INT64_MIN : -static_cast<int64_t>(total))
                                   : static_cast<int64_t>(total);
    return std::chrono::nanoseconds{signedTotal};
}

}  // namespace tolvrane
