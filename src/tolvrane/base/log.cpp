#include "tolvrane/base/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "tolvrane/base/log_writer.hpp"

namespace tolvrane {

std::string maskUrlPasswords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        size_t authority = scheme + 3;
        // The user information ends at '@' before any character that ends the authority.
        size_t end = text.find_first_of("/?#@ \t\r\n\"'", authority);
        if (end == std::string_view::npos || text[end] != '@') {
            out.append(text.substr(pos, authority - pos));
            pos = authority;
            continue;
        }
        size_t colon = text.find(':', authority);
        out.append(text.substr(pos, authority - pos));
        if (colon != std::string_view::npos && colon < end) {
            out.append(text.substr(authority, colon + 1 - authority));
            out.append("xxxxx");
        } else {
            out.append(text.substr(authority, end - authority));
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string formatLogMessage(std::string_view message) {
    std::string line = maskUrlPasswords(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void appendLogLine(std::string& out, std::string_view message) {
    // The prefix changes once a second; each thread formats it once per second.
    thread_local std::time_t prefixSecond = -1;
    thread_local char prefix[32];
    thread_local size_t prefixLength = 0;
    std::time_t now = std::time(nullptr);
    if (now != prefixSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        prefixLength = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
        prefixSecond = now;
    }
    out.append(prefix, prefixLength);
    // Most lines name no URL: they go in without the masking's copy.
    if (message.find("://") == std::string_view::npos) {
        out.append(message);
    } else {
        out += maskUrlPasswords(message);
    }
    if (out.back() != '\n') out.push_back('\n');
}

namespace {

// The process's one writer to standard error, made by the first line logged.
// Never destroyed: a thread may still log while the process exits. A normal
// exit writes what waits first; what ends the process otherwise calls flushLog.
LogWriter& standardError() {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): lives as long as the process
    static LogWriter* const writer = [] {
        auto* made = new LogWriter(STDERR_FILENO);
        std::atexit([] { flushLog(); });
        return made;
    }();
    return *writer;
}

}  // namespace

void logLine(std::string_view message) {
    std::string line;
    appendLogLine(line, message);
    standardError().append(line);
}

bool flushLog(std::chrono::milliseconds longest) { return standardError().flush(longest); }

}  // namespace tolvrane
