#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "process.hpp"

namespace testsupport {

// Headless Chromium with one page open, driven over the DevTools protocol on
// a pipe (no port): JavaScript evaluated in the page, screenshots taken.
class HeadlessBrowser {
  public:
    static constexpr const char* kBinary = "/usr/bin/chromium";
    static bool installed() { return std::filesystem::exists(kBinary); }

    HeadlessBrowser(const std::string& url, int width = 1400, int height = 600);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Whether the page was opened; why not, in the log, when it was not.
    bool ready() const { return !session_.empty(); }
    std::string log() const;
    // The value of the expression in the page, null when it could not be had.
    nlohmann::json evaluate(const std::string& expression);
    // The page as PNG bytes; empty when it could not be taken.
    std::string screenshot();

  private:
    // Sends a command and waits for its answer (events are passed over).
    nlohmann::json call(const std::string& method, nlohmann::json params, bool toPage = true,
                        std::chrono::seconds timeout = std::chrono::seconds(20));

    TempDir profile_;
    pid_t pid_ = -1;
    int commands_ = -1;  // the browser reads commands here
    int answers_ = -1;   // and writes answers here
    std::string pending_;
    int nextId_ = 1;
    std::string session_;
};

}  // namespace testsupport
