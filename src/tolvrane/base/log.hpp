#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

namespace tolvrane {

// Writes one line to standard error: local time prefix, the message, and a
// newline unless the message already ends in one. Passwords of URLs in the
// message are masked.
void logLine(std::string_view message);

// Lines logged together in one write when flushed or destroyed, each with the
// time stamp of when it was added, in the order they were added. Whoever logs
// anything else meanwhile flushes first, so the log keeps that order too.
class LogBatch {
  public:
    LogBatch() = default;
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
    ~LogBatch() { flush(); }

    void add(std::string_view message);
    void flush();

  private:
    std::string lines_;
};

// While one lives on a thread, what that thread logs is gathered and written
// in one write when the outermost one ends (or the gathered lines grow large):
// for a burst of answers given in one turn of a loop.
class GatheredLog {
  public:
    GatheredLog();
    ~GatheredLog();
    GatheredLog(const GatheredLog&) = delete;
    GatheredLog& operator=(const GatheredLog&) = delete;
};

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

// Replaces the password of every "scheme://user:password@" in the text by "xxxxx".
std::string maskUrlPasswords(std::string_view text);

}  // namespace tolvrane
