/*
 * Delivers one workspace event to one channel, either as a JSON webhook request or as a Slack
 * message, and counts the result by channel type. notify chooses the path; the caller gets back
 * success or an error text. The webhook path checks method and scheme, sends the request and
 * follows redirects by calling itself with the same payload and curl handle. Each redirect is
 * stored in the channel first, since the next call reads its URL from there.
 */
#include "tolvrane/notify/notifier.hpp"

#include <locale.h>
#include <wctype.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tolvrane/base/json_writer.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/client/curl_client.hpp"
#include "tolvrane/notify/slack/client.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

// The characters HTTP allows in a token, the form a request method must have.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty method passes, so the caller puts "GET" in its place before asking.
bool validMethod(std::string_view method) {
    for (char c : method) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Empty when the URL does not parse or is relative, which the caller then rejects as an
// unsupported scheme. Lower-cased because schemes ignore case: "HTTPS" has to match "https".
std::string schemeOf(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_scheme()) return {};
    return toLowerAscii(parsed->scheme());
}

}  // namespace

std::string toUpperUnicode(const std::string& text) {
    // Made once and kept for the life of the process, so the result does not depend on the locale
    // the program runs in. If the system lacks it, letters keep their case.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t n = utf8SequenceLength(std::string_view(text).substr(i));
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Steps over a single byte, so decoding can pick up again at the next valid sequence.
            ++i;
            continue;
        }
        // Goes through unsigned char because a plain char may be signed, and bytes from 0x80 up
        // would then spread sign bits into the code point.
        auto b = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]));
        };
        // Joins the payload bits of the lead byte and its continuation bytes: C3 A9 gives (3 << 6)
        // | 0x29 = 0xE9, "é", which becomes 0xC9, "É".
        uint32_t cp = n == 1   ? b(0)
                      : n == 2 ? ((b(0) & 0x1f) << 6) | (b(1) & 0x3f)
                      : n == 3 ? ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f)
                               : ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) |
                                     ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
        // Maps one code point to one, so letters whose capital form takes several, such as "ß" to
        // "SS", are not expanded.
        uint32_t upper =
            utf8 ? static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), utf8)) : cp;
        appendUtf8(out, upper);
        i += n;
    }
    return out;
}

Delivery notify(Channel& channel, const std::string& workspace, std::string user,
                const std::string& event) {
    if (user.empty()) user = "anonymous";
    logf("notifying channel {} on {} event for workspace {}, requested by {}",
         channel.GetChannelType(), event, workspace, user);
    // Every type but Slack takes the webhook path. That path sends the event but not the user; the
    // Slack message names the user but not the event.
    Delivery delivered = channel.GetChannelType() == kChannelSlack
                             ? notifySlack(channel, workspace, user)
                             : notifyDefault(channel, workspace, event);
    metrics::countNotification(channel.GetChannelType(), delivered.has_value());
    return delivered;
}

// What a log line shows of a Location the receiver sent: its scheme and host,
// or nothing of one that names no host (its path and query may be a token).
std::string shownLocation(std::string_view location) {
    return location.find("://") == std::string_view::npos ? "(location)" : urlsByHost(location);
}

Delivery notifyDefault(Channel& channel, const std::string& workspace, const std::string& event,
                       std::optional<std::string> payload, CURL* httpClient, int redirectCount) {
    // Logged where it happens, with the channel's URL and a redirect's target
    // cut to their scheme and host: their user part, path and query may hold a
    // secret. The text goes on to whoever keeps the outcome, without a
    // Location the receiver sent.
    auto failed = [](std::string line, std::string_view location = {}) -> Delivery {
        std::string logged = line;
        replaceAll(logged, location, shownLocation(location));
        logLine(urlsByHost(logged));
        replaceAll(line, location, "(location)");
        return std::unexpected(std::move(line));
    };
    // The count starts at 0, so the tenth request runs with 9, and a redirect it receives ends
    // here before an eleventh is sent.
    if (redirectCount >= 10) return failed("request failed with too many redirects");
    client::CurlHandle ownClient;
    if (!httpClient) {
        // Owned by the first call, whose frame outlives the nested ones that borrow the handle for
        // redirects.
        ownClient = client::newCurlHandle();
        httpClient = ownClient.get();
    }
    if (!payload) {
        JsonWriter json;
        json.beginObject().key("type").string(event).key("workspace").string(workspace).endObject();
        payload = json.take();
    }
    const std::string method = channel.method().empty() ? "GET" : channel.method();
    if (!validMethod(method)) {
        return failed("Failed to create callback request! Got error: net/http: invalid method " +
                      quoteText(method));
    }
    const std::string url = channel.url();
    auto fail = [&](std::string_view message, std::string_view location = {}) {
        return failed(
            "failed to notify a webhook! Got error: " + client::requestError(method, url, message),
            location);
    };
    std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") {
        return fail("unsupported protocol scheme " + quoteText(scheme));
    }

    client::CurlRequest request;
    request.method = method;
    request.url = url;
    // An empty key is still sent, which libcurl writes as "Key;".
    request.headers = {"Content-Type: application/json",
                       channel.apiKey().empty() ? "Key;" : "Key: " + channel.apiKey()};
    request.body = *payload;
    request.verifyTls = channel.verifyTls();
    request.proxyFromEnvironment = false;
    request.http11Only = true;
    request.connectTimeoutSeconds = 30;
    request.totalTimeoutSeconds = 60;
    auto response = client::performCurl(httpClient, request);
    if (!response) return fail(response.error());

    const long status = response->status;
    const std::string location = response->location.value_or("");
    bool redirect = false;
    if (status == 301 || status == 302 || status == 303) {
        if (location.empty())
            return fail(std::to_string(status) + " response missing Location header");
        redirect = true;
    } else if ((status == 307 || status == 308) && !location.empty()) {
        // A 307 or 308 without a Location is no redirect here; it falls through and fails below as
        // a status other than 200.
        redirect = true;
    }
    if (redirect) {
        auto reference = boost::urls::parse_uri_reference(location);
        auto base = boost::urls::parse_uri_reference(url);
        boost::urls::url target;
        if (!reference) {
            // The quoted form is given as the text to mask, since that is how the Location appears
            // in this message.
            return fail("failed to parse Location header " + quoteText(location) + ": parse " +
                            quoteText(location) + ": " + reference.error().message(),
                        quoteText(location));
        }
        // A relative Location is resolved against the URL just requested: "../c" from the path
        // /a/b leads to /c on the same host.
        if (!base || !boost::urls::resolve(*base, *reference, target)) {
            return failed("failed to notify webhook due to invalid redirect location: " + location,
                          location);
        }
        channel.setUrl(std::string(target.buffer()));
        // Method and body stay the same after every redirect, 303 included: the method is read
        // from the channel again and the payload is passed on.
        return notifyDefault(channel, workspace, event, payload, httpClient, redirectCount + 1);
    }
    logf("notified webhook with response code: {}", status);
    // Only 200 counts as delivered; a 201 or 204 is reported as a failure too.
    if (status != 200) return std::unexpected("the webhook answered " + std::to_string(status));
    return {};
}

// For user "anna" and workspace "docs" the summary reads "ANNA published a KEST content export to
// DOCS". It serves as both the field's value and the attachment's fallback.
Delivery notifySlack(const Channel& channel, const std::string& workspace,
                     const std::string& user) {
    slack::Client client(channel.url());
    const std::string summary =
        toUpperUnicode(user) + " published a KEST content export to " + toUpperUnicode(workspace);
    slack::Field field{"KEST Content Export", summary, false};
    slack::Attachment attachment;
    attachment.Fallback = summary;
    attachment.Color = "warning";
    attachment.Fields.push_back(field);
    slack::Message message;
    message.Channel = channel.slackChannel();
    message.UserName = "tolvrane";
    message.IconEmoji = ":ghost:";
    message.AddAttachment(attachment);
    return client.SendMessage(message);
}

}  // namespace tolvrane
