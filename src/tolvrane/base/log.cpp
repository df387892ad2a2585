#include "tolvrane/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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

namespace {

// The line as written: local time prefix, then the formatted message.
void appendLine(std::string& out, std::string_view message) {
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

// One write per call keeps lines whole when several threads log at once.
void writeWhole(std::string_view text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// What a GatheredLog of this thread holds, and how many are alive.
struct Gathering {
    std::string lines;
    int depth = 0;
};
thread_local Gathering gathering;

// The gathered lines go out before they grow past this.
constexpr size_t kGatheredMost = size_t{64} * 1024;

// Writes the text, or gathers it while a GatheredLog lives on this thread.
void writeOrGather(std::string_view text) {
    if (gathering.depth == 0) {
        writeWhole(text);
        return;
    }
    gathering.lines.append(text);
    if (gathering.lines.size() >= kGatheredMost) {
        writeWhole(gathering.lines);
        gathering.lines.clear();
    }
}

}  // namespace

void logLine(std::string_view message) {
    std::string line;
    appendLine(line, message);
    writeOrGather(line);
}

void LogBatch::add(std::string_view message) { appendLine(lines_, message); }

void LogBatch::flush() {
    if (lines_.empty()) return;
    writeOrGather(lines_);
    lines_.clear();
}

GatheredLog::GatheredLog() { ++gathering.depth; }

GatheredLog::~GatheredLog() {
    if (--gathering.depth > 0 || gathering.lines.empty()) return;
    writeWhole(gathering.lines);
    gathering.lines.clear();
}

}  // namespace tolvrane
