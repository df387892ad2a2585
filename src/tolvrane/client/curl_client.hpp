#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::client {

// An easy handle, cleaned up on every path.
struct CurlHandleFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleFree>;

CurlHandle newCurlHandle();

// One HTTP exchange done with libcurl on the calling thread.
struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    bool followRedirects = false;
    long maxRedirects = 0;
    bool verifyTls = true;
    bool proxyFromEnvironment = true;
    bool http11Only = false;
    bool acceptGzip = true;  // asks for gzip and hands on the body decoded
    long bufferSize = 0;     // of the pieces the body comes in; 0: libcurl's 16 KiB
    long connectTimeoutSeconds = 30;
    long totalTimeoutSeconds = 0;  // 0: none
    long stallTimeoutSeconds = 0;  // abandon when no byte arrives for this long; 0: never
    long stallBytesPerSecond = 1;  // what counts as a stall: slower than this, for that long
    // Receives the body of the final answer; an error text aborts the transfer.
    std::function<std::expected<void, std::string>(std::string_view)> onBody;
};

struct CurlResponse {
    long status = 0;
    std::string statusText;  // "404 Not Found"
    std::optional<std::string> location;
};

// Performs the request. The error is libcurl's message, or the one onBody gave.
std::expected<CurlResponse, std::string> performCurl(CURL* handle, const CurlRequest& request);

// The "Get", "Post", ... with which client errors name the request.
std::string methodWord(std::string_view method);

// The client error form: Method "url": message.
std::string requestError(std::string_view method, std::string_view url, std::string_view message);

}  // namespace tolvrane::client
