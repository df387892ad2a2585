#include "tolvrane/cache/peer_download.hpp"

#include "tolvrane/base/md5.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/client/curl_client.hpp"

namespace tolvrane {

namespace {

// Long enough for a busy peer to answer, short enough that a wrong address
// costs the group little.
constexpr long kPeerBoundSeconds = 5;

}  // namespace

std::expected<void, PeerError> downloadFromPeer(AtomicFile& file, const std::string& base,
                                                const AnnouncedExport& wanted) {
    if (auto opened = file.open(); !opened)
        return std::unexpected(PeerError{PeerFailure::Unreachable, opened.error()});
    thread_local client::CurlHandle handle = client::newCurlHandle();
    client::CurlRequest request;
    request.url = base + "/contentserver/export?workspace=" + queryEscape(wanted.workspace);
    request.headers = {"Cache-Control: only-if-cached"};
    // The plain bytes: what the digest is of, and no work to decode them.
    request.acceptGzip = false;
    // Peers are reached directly, as the balancer in front of them reaches them.
    request.proxyFromEnvironment = false;
    request.connectTimeoutSeconds = kPeerBoundSeconds;
    request.stallTimeoutSeconds = kPeerBoundSeconds;
    // A peer on the network sends megabytes a second; one that trickles holds the
    // workspace's refresh as long as it likes.
    request.stallBytesPerSecond = 64L * 1024;
    // A peer sends as fast as the network carries: fewer, larger writes to the file.
    request.bufferSize = 512L * 1024;
    Md5 digest;
    uint64_t received = 0;
    long status = 0;
    bool tooLong = false;          // more bytes than announced
    bool refusedAtLength = false;  // a refusal that went on and on
    request.onBody = [&](std::string_view bytes) -> std::expected<void, std::string> {
        if (status == 0) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        received += bytes.size();
        // The body of a refusal is not read for long: a 504 says it in a line.
        if (status != 200) {
            if (received > uint64_t{64} * 1024) {
                refusedAtLength = true;
                return std::unexpected("a refusal longer than 64 KiB");
            }
            return {};
        }
        if (received > wanted.size) {
            tooLong = true;
            return std::unexpected("more bytes than announced");
        }
        digest.update(bytes);
        return file.write(bytes);
    };
    auto response = client::performCurl(handle.get(), request);
    if (!response) {
        return std::unexpected(
            PeerError{tooLong           ? PeerFailure::Mismatch
                      : refusedAtLength ? PeerFailure::Refused
                                        : PeerFailure::Unreachable,
                      client::requestError("GET", request.url, response.error())});
    }
    if (response->status != 200) {
        return std::unexpected(PeerError{PeerFailure::Refused, "answered " + response->statusText});
    }
    const std::string md5 = digest.hexDigest();
    if (received != wanted.size || md5 != wanted.md5) {
        return std::unexpected(
            PeerError{PeerFailure::Mismatch, "sent " + std::to_string(received) + " bytes of MD5 " +
                                                 md5 + ", not the " + std::to_string(wanted.size) +
                                                 " of " + wanted.md5 + " announced"});
    }
    return {};
}

}  // namespace tolvrane
