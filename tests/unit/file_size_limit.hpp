#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tolvrane {

// A disk that fills up, without root: files may grow to the size given and
// no further, so a write across it goes out short and the next one fails
// (EFBIG). For the whole process, until lifted.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        lift();
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void lift() { ::setrlimit(RLIMIT_FSIZE, &before_); }

  private:
    rlimit before_{};
    void (*handler_)(int) = SIG_DFL;
};

// Standard error into a file while it lives, for the lines the process logs.
class CapturedStandardError {
  public:
    explicit CapturedStandardError(const std::filesystem::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        std::FILE* opened = std::fopen(file.c_str(), "w");
        ::dup2(::fileno(opened), STDERR_FILENO);
        std::fclose(opened);
    }
    ~CapturedStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace tolvrane
