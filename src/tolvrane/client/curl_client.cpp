/*
 * Runs one blocking HTTP exchange with libcurl and turns its outcome into a response or an error
 * text. performCurl clears the handle, sets each option from the request and starts the transfer;
 * meanwhile libcurl calls onHeader and onBody, which share a Transfer on performCurl's stack.
 * onHeader gathers the status text and Location, and onBody hands the body on piece by piece. Once
 * the transfer ends, the result code decides between the callback's error, libcurl's message and
 * the response.
 */
#include "tolvrane/client/curl_client.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "tolvrane/base/proxy_env.hpp"
#include "tolvrane/base/text.hpp"

namespace tolvrane::client {

namespace {

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Carries state between performCurl and the callbacks. bodyError is kept here because a callback
// can only tell libcurl that it failed, not why.
struct Transfer {
    const CurlRequest* request;
    CurlResponse response;
    std::string bodyError;
};

// Called for each header line, which is not null-terminated. Returning anything but the full
// length would make libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or a 1xx) starts over.
        transfer->response = CurlResponse{};
        // "HTTP/1.1 404 Not Found" leaves "404 Not Found", and "HTTP/2 200" leaves "200". A line
        // without a space leaves an empty text, which performCurl fills in later.
        auto parts = line.substr(line.find(' ') == std::string_view::npos ? line.size()
                                                                          : line.find(' ') + 1);
        transfer->response.statusText = std::string(trimSpaces(parts));
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "Location")) {
        transfer->response.location = std::string(trimSpaces(line.substr(colon + 1)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Without a receiver the body is still read, and dropped.
    if (!transfer->request->onBody) return size * count;
    auto ok = transfer->request->onBody(std::string_view(data, size * count));
    if (!ok) {
        transfer->bodyError = ok.error();
        // Makes curl_easy_perform end with CURLE_WRITE_ERROR, by which performCurl knows to look
        // at bodyError.
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// None means a direct connection, and so does a URL that does not parse. The proxy rules need a
// port, so one the URL leaves out is filled in: 443 for https, otherwise 80.
std::optional<std::string> proxyFor(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    std::string port = parsed->has_port() ? std::string(parsed->port())
                                          : (parsed->scheme() == "https" ? "443" : "80");
    return ProxyEnvironment::fromProcess().proxyFor(parsed->scheme(), parsed->host(), port);
}

}  // namespace

CurlHandle newCurlHandle() {
    static std::once_flag init;
    // Global setup must be done before the first handle is made; call_once also makes threads that
    // arrive together wait for it.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init());
}

// An HTTP status such as 404 is a response, not an error; errors are for transfers that did not
// complete. The handle must not be in use by another thread meanwhile.
std::expected<CurlResponse, std::string> performCurl(CURL* handle, const CurlRequest& request) {
    // Drops the options of the previous request, among them pointers into that call's stack, but
    // keeps open connections for reuse.
    curl_easy_reset(handle);
    Transfer transfer{&request, {}, {}};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const std::string& header : request.headers) {
        // release comes first so that reset does not free the list that was just extended: append
        // returns the same head again.
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    }
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps a redirect from leading to another scheme, such as file.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (request.acceptGzip) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (request.bufferSize > 0) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, request.bufferSize);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
    if (request.totalTimeoutSeconds > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.totalTimeoutSeconds);
    }
    if (request.stallTimeoutSeconds > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.stallBytesPerSecond);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.stallTimeoutSeconds);
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, request.verifyTls ? 1L : 0L);
    // 2 requires the certificate to match the host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, request.verifyTls ? 2L : 0L);
    if (request.http11Only) curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The environment decides here, with the same rules as the pass-through.
    std::string proxy = request.proxyFromEnvironment ? proxyFor(request.url).value_or("") : "";
    // Set on every call, with or without a proxy: if it were left unset, libcurl would read the
    // proxy variables by its own rules.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    if (request.followRedirects) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.maxRedirects);
    }
    if (request.method == "HEAD") {
        // With only the method's name changed to HEAD, libcurl would wait for a body that never
        // comes.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || request.body) {
        // A GET with a body needs its method named too, because setting POSTFIELDS turns the
        // request into a POST.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl does not copy these bytes, so the request must stay unchanged until the transfer
        // ends. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        // A custom method would be repeated after every redirect, so it is taken off in favour of
        // libcurl's own POST.
        if (request.followRedirects) {
            // A redirected POST turns into a GET after 301, 302 and 303; 307 and 308 repeat it.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
        }
    }
    // No "Expect: 100-continue" pause before bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    // The list is not copied either; headers owns it until this function returns.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(handle);
    // Checked before the general case, where libcurl's message would hide the receiver's own
    // reason.
    if (code == CURLE_WRITE_ERROR && !transfer.bodyError.empty()) {
        return std::unexpected(transfer.bodyError);
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        // With maxRedirects at 9, nine are followed and the tenth ends the transfer: "stopped
        // after 10 redirects".
        return std::unexpected("stopped after " + std::to_string(request.maxRedirects + 1) +
                               " redirects");
    }
    if (code != CURLE_OK) {
        // The buffer was zeroed at the start, so an empty one means libcurl wrote no detail and
        // the code's general text is used.
        std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        return std::unexpected(message);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // HTTP/2 answers carry no reason phrase; name the status as HTTP/1.1 would.
    if (transfer.response.statusText.find(' ') == std::string::npos) {
        auto reason =
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
        // A bare "200" becomes "200 OK", while "404 Not Found" has a space and is left as
        // received.
        transfer.response.statusText = std::to_string(status) + " " + std::string(reason);
    }
    return transfer.response;
}

std::string methodWord(std::string_view method) {
    std::string word = toLowerAscii(method);
    // "POST" becomes "Post"; an empty method stays empty.
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// performCurl does not add the method or URL to its errors, so a caller that wants them named
// passes the message through here.
std::string requestError(std::string_view method, std::string_view url, std::string_view message) {
    return methodWord(method) + " " + quoteText(url) + ": " + std::string(message);
}

}  // namespace tolvrane::client
