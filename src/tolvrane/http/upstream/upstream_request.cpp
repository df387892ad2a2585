/*
 * Turns a parsed client request into the head for the upstream and the flags that tell how its
 * body follows. Body framing, trailers and the gzip choice are settled first from the client's
 * fields, and the head is then written from those same flags, so the two agree.
 */
#include "tolvrane/http/upstream/upstream_request.hpp"

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/spare_storage.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"
#include "tolvrane/http/upstream/trailers.hpp"

namespace tolvrane::http {

bool carriesBody(const RequestParser& parser) {
    return parser.chunked() || parser.content_length().value_or(0) > 0;
}

UpstreamRequest buildUpstreamRequest(const UpstreamTarget& upstream, const RequestParser& parser,
                                     const RequestLine& line, std::string_view clientIp,
                                     bool absoluteForm) {
    const HeaderFields& request = parser.fields();
    UpstreamRequest out;
    out.chunked = parser.chunked();
    out.hasBody = carriesBody(parser);
    auto method = parser.methodString();
    bool isHead = parser.method() == bhttp::verb::head;
    // HEAD brings no body to decompress, and a byte range counts bytes of the encoded form, so
    // gzip would change which bytes the client gets.
    out.addedGzip = request.count(bhttp::field::accept_encoding) == 0 && !isHead &&
                    request.count(bhttp::field::range) == 0;
    if (request.count(bhttp::field::expect) &&
        equalsIgnoreCase(request[bhttp::field::expect], "100-continue")) {
        // 11 is HTTP/1.1 in Beast's numbering; a request without a body leaves the flag unset.
        out.expectContinue = out.hasBody && line.version == 11;
    }
    if (out.chunked) out.trailers = announcedTrailers(request);
    // The client's Host is passed on; the upstream's stands in when there is none.
    std::string_view host = request.count(bhttp::field::host)
                                ? request[bhttp::field::host]
                                : std::string_view(upstream.hostHeader);

    std::string& head = out.head;
    head = SpareStorage<std::string>::take();
    head.reserve(request.textSize() + line.target.size() + upstream.basePath.size() +
                 upstream.baseQuery.size() + upstream.hostHeader.size() + clientIp.size() + 160);
    head.append(method);
    head += ' ';
    if (absoluteForm) {
        head += upstream.scheme;
        head += "://";
        head += upstream.hostHeader;
    }
    const size_t pathStart = head.size();
    // Base "/api" with query "a=1" and request "/v1" with "b=2" give "/api/v1?a=1&b=2".
    appendUrlPath(head, upstream.basePath, line.rawPath);
    if (head.size() == pathStart) head += '/';
    appendQuery(head, upstream.baseQuery, line.rawQuery);
    head += " HTTP/1.1\r\n";
    appendField(head, "Host", host);
    appendForwardedFields(head, request, clientIp);
    if (out.addedGzip) appendField(head, "Accept-Encoding", "gzip");
    // The forwarding step above dropped the client's Trailer, Transfer-Encoding and
    // Content-Length, so the framing written here is the only one in the head.
    if (out.chunked) {
        if (!out.trailers.empty()) appendField(head, "Trailer", joinNames(out.trailers));
        appendField(head, "Transfer-Encoding", "chunked");
    } else if (out.hasBody) {
        // The length is present here: without chunking, hasBody means a length above zero.
        appendField(head, "Content-Length", std::to_string(*parser.content_length()));
    } else if (method != "GET" && method != "HEAD") {
        // Servers expect a length on requests of methods that usually carry a body.
        appendField(head, "Content-Length", "0");
    }
    head += "\r\n";
    return out;
}

}  // namespace tolvrane::http
