/*
 * Builds the head that the client gets from the upstream's parsed answer, and decides how the body
 * is framed and whether the client's connection goes on. The framing is settled first, since it
 * determines which fields are left out of the copy and which are added after it.
 */
#include "tolvrane/http/upstream/answer_head.hpp"

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/spare_storage.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"
#include "tolvrane/http/upstream/trailers.hpp"

namespace tolvrane::http {

AnswerHead makeAnswerHead(const ResponseParser& response, const RequestLine& line,
                          const UpstreamRequest& request, bool isHead, bool early, bool draining) {
    const HeaderFields& answer = response.fields();
    const int status = response.status();
    AnswerHead out;
    out.bodyless = isHead || status == 204 || status == 304;
    out.decompress = request.addedGzip && !out.bodyless &&
                     equalsIgnoreCase(answer[bhttp::field::content_encoding], "gzip");
    out.trailers = announcedTrailers(answer);
    // After an early answer the rest of the request's body may still be coming in, so the
    // connection cannot take a next request.
    out.keepAlive = line.keepAlive && !draining && !early;
    const bool knownLength = !response.chunked() && response.content_length().has_value();
    // The length of the answer as received is no longer its length on the way out.
    bool dropLength = false;
    // A gzip answer of 500 bytes that gets unpacked loses its length and goes out chunked to
    // HTTP/1.1.
    if (!out.bodyless && (out.decompress || !knownLength || !out.trailers.empty())) {
        dropLength = true;
        if (line.version == 11) {
            out.chunkedOut = true;
        } else {
            out.keepAlive = false;  // an HTTP/1.0 client learns the end from the close
        }
    }

    std::string& head = out.head;
    // Takes over the storage of an earlier head on this thread; the extra 160 bytes leave room for
    // the lines added here.
    head = SpareStorage<std::string>::take();
    head.reserve(answer.textSize() + 160);
    appendStatusLine(head, line.version, status);
    const HopByHop hopByHop(answer);
    bool dated = false;
    for (const auto& field : answer) {
        if (hopByHop.drops(field)) continue;
        if (field.id == bhttp::field::content_length && dropLength) continue;
        if (field.id == bhttp::field::content_encoding && out.decompress) continue;
        // Reached only by fields that are passed on, so a dropped Date is still replaced below.
        dated = dated || field.id == bhttp::field::date;
        appendField(head, field.name, field.value);
    }
    if (!dated) appendField(head, "Date", httpDateNow());
    if (out.chunkedOut && !out.trailers.empty())
        appendField(head, "Trailer", joinNames(out.trailers));
    if (out.chunkedOut) appendField(head, "Transfer-Encoding", "chunked");
    if (!out.keepAlive) {
        appendField(head, "Connection", "close");
    } else if (line.version == 10) {
        appendField(head, "Connection", "keep-alive");
    }
    head += "\r\n";
    return out;
}

}  // namespace tolvrane::http
