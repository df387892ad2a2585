#pragma once

#include <string>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/front/access_line.hpp"
#include "tolvrane/ops/access_log.hpp"

namespace tolvrane::http {

// One loop's access log lines, gathered and handed to the log in batches:
// when a batch is full, or 100 ms after its first line, or before a line of
// another setting (a reload) joins it. Used on its loop only.
class AccessLines {
  public:
    AccessLines(const Executor& executor, AccessLog* log) : log_(log), timer_(executor) {}
    ~AccessLines() { handOver(); }
    AccessLines(const AccessLines&) = delete;
    AccessLines& operator=(const AccessLines&) = delete;

    // Whether lines are wanted at all: without a log, or with it off, none is made.
    bool enabled() const { return log_ && log_->enabled(); }
    bool json() const { return log_ && log_->format() == AccessLog::Format::Json; }
    void add(const AccessEntry& entry);
    // Gives the log what has gathered, now.
    void handOver();

  private:
    AccessLog* log_;
    std::string lines_;
    uint64_t generation_ = 0;  // of the setting the gathered lines were made under
    Timer timer_;
    bool timing_ = false;
};

}  // namespace tolvrane::http
