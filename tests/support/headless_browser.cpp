/*
 * Runs a browser as a child process and exchanges JSON messages with it over two pipes, each
 * message ended by a zero byte. The constructor starts the child, opens the URL in a new target
 * and attaches to it, which yields the session id that page commands carry. Every command goes
 * through call, which writes it and then reads until the answer with the same id arrives. If
 * starting fails, the session stays empty and page commands give null.
 */
#include "headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testsupport {

namespace {

std::string base64Decode(const std::string& text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = kAlphabet.find(c);
        if (value == std::string::npos) continue;  // padding
        // Each character adds 6 bits and a byte is taken as soon as 8 are there. "TQ==" gives 19 *
        // 64 + 16 = 1232 in 12 bits; shifted right by 4 that is 77, the letter M, and the 4 bits
        // left over are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url, int width, int height) {
    int toBrowser[2], fromBrowser[2];
    // The originals close themselves at execve; the copies that dup2 makes don't inherit the flag
    // and stay open for the browser.
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return;
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return;
    }
    std::vector<std::string> args{
        kBinary,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--hide-scrollbars",
        "--remote-debugging-pipe",
        "--user-data-dir=" + (profile_ / "data").string(),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before
    // execve.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The strings are built before the fork, because the child of a process with several threads
    // should make only async-signal-safe calls, and allocating isn't one.
    const std::string logPath = (profile_ / "browser.log").string();
    const std::string home = "HOME=" + profile_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The protocol's pipes are descriptors 3 (commands) and 4 (answers);
        // moved out of the way first, as a pipe may be one of them already.
        int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
        // Both copies must exist before the first dup2: if fromBrowser[1] were 3, that call would
        // replace it.
        int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // The browser gets just these two variables and none of the test's own environment; HOME
        // is the profile directory.
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, const_cast<char*>(home.c_str()), nullptr};
        ::execve(kBinary, argv.data(), envp);
        ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    commands_ = toBrowser[1];
    answers_ = fromBrowser[0];
    if (pid_ < 0) return;
    // These two calls go to the browser itself, as there is no session yet. A failed call gives
    // null, on which contains is false, so the constructor stops there.
    auto target = call("Target.createTarget", {{"url", url}}, false);
    if (!target.contains("targetId")) return;
    auto attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    if (attached.contains("sessionId")) session_ = attached["sessionId"];
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // A bounded wait, then no more patience; once reaped, the pid is not ours to signal.
        bool reaped = false;
        // 100 rounds of 50 ms give the browser about 5 seconds to end by itself.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!reaped) ::usleep(50'000);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
}

std::string HeadlessBrowser::log() const { return readFile(profile_ / "browser.log"); }

nlohmann::json HeadlessBrowser::call(const std::string& method, nlohmann::json params, bool toPage,
                                     std::chrono::seconds timeout) {
    const int id = nextId_++;
    nlohmann::json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (toPage) {
        if (session_.empty()) return nullptr;
        command["sessionId"] = session_;
    }
    std::string text = command.dump();
    // The zero byte ends the message. It can't occur earlier, because dump writes control
    // characters as escapes.
    text.push_back('\0');
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = ::write(commands_, text.data() + sent, text.size() - sent);
        if (n <= 0) return nullptr;
        sent += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Messages already buffered are looked at before more is read. Those with another id, such
        // as events or late answers to a call that timed out, are dropped.
        for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            // With false as the last argument, bad JSON gives a discarded value instead of an
            // exception, and is_object then rejects it.
            auto message = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            if (message.is_object() && message.value("id", 0) == id)
                return message.contains("result") ? message["result"] : nlohmann::json();
        }
        pollfd ready{answers_, POLLIN, 0};
        // Waiting in steps of 200 ms brings the loop back to the deadline even when the browser is
        // silent.
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::read(answers_, buffer, sizeof buffer);
        if (n <= 0) return nullptr;
        // A message may be split over several reads; its start waits here until the zero byte
        // comes.
        pending_.append(buffer, static_cast<size_t>(n));
    }
    return nullptr;
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
    auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!result.is_object() || result.contains("exceptionDetails") || !result.contains("result"))
        return nullptr;
    // The inner result describes the value the expression gave. An undefined one has no "value"
    // and comes back as null, just as a failed call or a thrown exception does.
    return result["result"].value("value", nlohmann::json());
}

std::string HeadlessBrowser::screenshot() {
    auto result = call("Page.captureScreenshot", {{"format", "png"}});
    if (!result.is_object() || !result.contains("data")) return {};
    // The image comes as base64 text inside the JSON, so it is decoded to the bytes of the PNG; an
    // empty string means that the call failed.
    return base64Decode(result["data"].get<std::string>());
}

}  // namespace testsupport
