#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/http/client_connection.hpp"

namespace tolvrane::http {

// The Date header's value for now, formatted once per second per thread.
const std::string& httpDateNow();
// An HTTP date in GMT for a point in time given in seconds since the epoch.
std::string httpDate(long long secondsSinceEpoch);
// The seconds since the epoch of an HTTP date in any of its three forms
// (IMF-fixdate, RFC 850, asctime); none when the text is no such date.
std::optional<long long> parseHttpDate(std::string_view text);

// Appends the status line in the client's protocol version.
void appendStatusLine(std::string& head, int version, int status);

// Writes an answer made by the proxy itself: status, the given headers, and a
// body of up to a few kilobytes, with Date, Content-Type and Content-Length.
Task<bool> writeLocalReply(ClientConnection& client, const RequestLine& line, int status,
                           std::string_view headers, std::string_view body,
                           std::string_view contentType = "text/plain; charset=utf-8");

// Answers a request the server cannot read, such as "400 Bad Request", with
// the status as text; the connection ends after it.
Task<void> rejectRequest(ClientConnection& client, std::string_view status);

// The status that answers a request whose header could not be read (431 or
// 400); none when the client ended or went away, which takes no answer.
std::optional<std::string_view> unreadableRequestStatus(const error_code& readError);

// Reads and drops what the client still sends, for a bounded time, so that
// closing with unread bytes does not reset the connection under our answer.
Task<void> drainBeforeClose(ClientConnection& client);

// Logs "%d\t%s\t%s" and answers the status with an empty body.
Task<bool> error(ClientConnection& client, const RequestLine& line, int status,
                 std::string_view message);

}  // namespace tolvrane::http
