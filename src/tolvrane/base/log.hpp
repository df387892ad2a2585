#pragma once

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <string>
#include <string_view>

namespace tolvrane {

// Logs one line on standard error: local time prefix, the message, and a
// newline unless the message already ends in one. Passwords of URLs in the
// message are masked. The line is handed to the log's writer thread (see
// LogWriter): the caller never waits for standard error.
void logLine(std::string_view message);

// Waits until the lines logged before are on standard error, at most for the
// time given: what ends the process calls it first. Whether they all are.
bool flushLog(std::chrono::milliseconds longest = std::chrono::seconds(1));

// Formats like printf-style log calls of the system, then logs the line.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Joins the operands with single spaces and ends the line, so a last operand
// that ends in a newline leaves an empty line after it.
template <typename... Args>
void logJoin(const Args&... operands) {
    std::string line;
    bool first = true;
    ((line += first ? "" : " ", first = false,
      fmt::format_to(std::back_inserter(line), "{}", operands)),
     ...);
    line.push_back('\n');
    logLine(line);
}

// The line as the logger writes it after the prefix, without the write.
std::string formatLogMessage(std::string_view message);

// Appends the line as written: the time prefix, then the formatted message.
void appendLogLine(std::string& out, std::string_view message);

// Replaces the password of every "scheme://user:password@" in the text by "xxxxx".
std::string maskUrlPasswords(std::string_view text);

}  // namespace tolvrane
