/*
 * Reads list-valued request headers to pick a coding and to compare entity tags. forEachWeighted
 * splits a list and hands each readable element to a callback, with the weight parseQuality found;
 * chooseContentCoding gathers those weights into slots and compares them once the list is done.
 * ifNoneMatchHits stands apart and scans quote by quote, since a comma may occur inside a tag.
 */
#include "tolvrane/http/front/content_coding.hpp"

#include <optional>

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

namespace {

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; none when malformed.
std::optional<int> parseQuality(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int whole = text[0] - '0';
    text.remove_prefix(1);
    if (text.empty()) return whole * 1000;
    // Four characters are the point and three digits, so fraction stays below 1000.
    if (text[0] != '.' || text.size() > 4) return std::nullopt;
    int fraction = 0, digits = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        fraction = fraction * 10 + (c - '0');
        ++digits;
    }
    // Pads to thousandths: "0.5" leaves fraction at 5 after one digit, which becomes 500.
    for (; digits < 3; ++digits) fraction *= 10;
    // Keeps the result within 0 to 1000: "1.000" passes, "1.5" does not.
    if (whole == 1 && fraction != 0) return std::nullopt;
    return whole * 1000 + fraction;
}

}  // namespace

void forEachWeighted(std::string_view list,
                     const std::function<void(std::string_view, int)>& item) {
    for (Parts elements(list, ','); auto element = elements.next();) {
        Parts parts(*element, ';');
        const std::string_view name = trimSpaces(*parts.next());
        if (name.empty()) continue;
        int quality = 1000;
        bool malformed = false;
        while (auto part = parts.next()) {
            std::string_view parameter = trimSpaces(*part);
            if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
                parameter[1] != '=')
                continue;
            auto parsed = parseQuality(parameter.substr(2));
            if (!parsed) malformed = true;
            // A later q overwrites an earlier one, but a single malformed q drops the element
            // whatever follows.
            quality = parsed.value_or(0);
        }
        if (!malformed) item(name, quality);  // an element we cannot read says nothing
    }
}

ContentCoding chooseContentCoding(std::string_view acceptEncoding, Variants offered) {
    struct {
        std::optional<int> zstd, gzip, identity, any;
    } named;
    // One capture, so the function holds it without an allocation.
    forEachWeighted(acceptEncoding, [&named](std::string_view name, int quality) {
        std::optional<int>* slot =
            equalsIgnoreCase(name, "zstd")                                       ? &named.zstd
            : equalsIgnoreCase(name, "gzip") || equalsIgnoreCase(name, "x-gzip") ? &named.gzip
            : equalsIgnoreCase(name, "identity")                                 ? &named.identity
            : name == "*"                                                        ? &named.any
                                                                                 : nullptr;
        // The first mention counts; "gzip" and "x-gzip" share a slot, so the later of the two is
        // ignored.
        if (slot && !*slot) *slot = quality;
    });
    const auto& [zstd, gzip, identity, any] = named;
    // An explicit weight beats "*", even a 0: "zstd;q=0, *" leaves zstd at 0 and an offered gzip
    // at 1000.
    const int zstdQuality = offered.zstd ? zstd.value_or(any.value_or(0)) : 0;
    const int gzipQuality = offered.gzip ? gzip.value_or(any.value_or(0)) : 0;
    // Unnamed, identity comes after every acceptable coding: a client that names
    // a coding at all would rather have it than nothing.
    const int identityQuality = identity.value_or(0);
    // Without the test for > 0, a refused coding would win the tie when all three are 0.
    if (zstdQuality > 0 && zstdQuality >= gzipQuality && zstdQuality >= identityQuality)
        return ContentCoding::Zstd;
    if (gzipQuality > 0 && gzipQuality >= identityQuality) return ContentCoding::Gzip;
    return ContentCoding::Identity;
}

bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
    std::string_view rest = ifNoneMatch;
    auto skipSeparators = [&] {
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == ','))
            rest.remove_prefix(1);
    };
    skipSeparators();
    if (trimSpaces(rest) == "*") return true;
    while (!rest.empty()) {
        // Dropping the weak mark lets W/"a" match "a"; etag must itself come without the mark, or
        // nothing but "*" matches.
        if (rest.starts_with("W/")) rest.remove_prefix(2);
        if (rest.empty() || rest[0] != '"') return false;
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (rest.substr(0, close + 1) == etag) return true;
        rest.remove_prefix(close + 1);
        skipSeparators();
    }
    return false;
}

}  // namespace tolvrane::http
