/*
 * Starts programs for the tests with their output captured in files, and supplies scratch
 * directories, free ports and a small environment. Process forks in its constructor, and its log
 * methods read the file afresh at each call. With a pipe, a relay thread stands between the
 * program and the log file, steered by the atomics held_ and stopRelay_. wait records the end of
 * the program in reaped_, which signal and the destructor check before they use the pid.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvrane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. On failure
    // path_ stays empty.
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken write permission from the directory, and its entries could then not be
    // removed. The error code keeps the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out << content;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                 Stderr stderrTo) {
    // The counter tells apart several programs run in one directory: with pid 4242 the logs are
    // stderr-4242-0.log, then stderr-4242-1.log.
    static int counter = 0;
    const std::string suffix =
        std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log";
    logPath_ = cwd / ("stderr-" + suffix);
    outputPath_ = cwd / ("stdout-" + suffix);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, since a growing vector moves its
    // strings. Both arrays are built before the fork, which leaves the child little more than
    // system calls to do before execve.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{binary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The flag closes these descriptors in the child at execve; the copies made by dup2 do not
    // carry it and stay open as its standard streams.
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int outputFd = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipeEnds[2] = {-1, -1};
    if (stderrTo == Stderr::Pipe && ::pipe2(pipeEnds, O_CLOEXEC) == 0)
        ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    // Without a pipe, whether not asked for or not to be had, standard error goes straight to the
    // file.
    const int stderrFd = pipeEnds[1] >= 0 ? pipeEnds[1] : logFd;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(stderrFd, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(outputFd, STDOUT_FILENO);
        // The child leaves by _exit, so the parent's exit handlers and copied stdio buffers are
        // not run or flushed twice. wait then reports 127, as a shell does for a command it cannot
        // find.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(outputFd);
    // The parent has to give up its writing end, or the relay would never see the end of the pipe.
    if (pipeEnds[0] >= 0) {
        ::close(pipeEnds[1]);
        relay_ = std::thread([this, from = pipeEnds[0]] { relay(from); });
    }
}

void Process::relay(int from) {
    const int to = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char buffer[65536];
    while (!stopRelay_) {
        // While held, bytes stay in the pipe, and once it is full the program blocks in its write.
        // The short sleep keeps stopRelay_ in view.
        if (held_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd readable{from, POLLIN, 0};
        // The wait is cut into 50 ms pieces so that a silent pipe does not hide a change of held_
        // or stopRelay_.
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) break;  // every writer is gone
        if (::write(to, buffer, static_cast<size_t>(n)) != n) break;
    }
    ::close(to);
    ::close(from);
}

// The kill comes first, then the reaping, so no zombie is left. The relay is joined before the
// files go and before the members it uses are destroyed.
Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    stopRelay_ = true;
    if (relay_.joinable()) relay_.join();
    std::error_code ignored;
    // The log and output go with the object, so a test has to read them while it lives.
    std::filesystem::remove(logPath_, ignored);
    std::filesystem::remove(outputPath_, ignored);
}

namespace {

size_t occurrencesIn(const std::string& content, const std::string& text) {
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = content.find(text); pos != std::string::npos;
         pos = content.find(text, pos + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

std::string Process::logSoFar() const { return readFile(logPath_); }

std::string Process::output() const { return readFile(outputPath_); }

std::string Process::log() const {
    std::string text = logSoFar();
    if (reaped_) return text;
    // Bounded: a program that logs without a pause is read as it stands after a second.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string later = logSoFar();
        // An unchanged size over 50 ms is taken as the sign that the program has written what it
        // had.
        if (later.size() == text.size()) break;
        text = std::move(later);
    }
    return text;
}

size_t Process::countInLog(const std::string& text) const { return occurrencesIn(log(), text); }

bool Process::waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                         size_t occurrences) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto found = [&] { return occurrencesIn(logSoFar(), text) >= occurrences; };
    while (std::chrono::steady_clock::now() < deadline) {
        if (found()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches text that came during the final sleep, and gives a zero time-out one
    // check.
    return found();
}

// Polls with WNOHANG, as waitpid has no time-out of its own. Once reaped, the stored status is
// returned again; after a time-out the program is left running and can be waited for again.
int Process::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void Process::signal(int sig) const {
    // After reaping, the kernel may give the pid to another process, which must not get the
    // signal.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string tolvraneBinary() { return TOLVRANE_BINARY; }

// Counts the entries of /proc/<pid>/fd without "." and "..". Asked about the calling process, it
// includes the descriptor opendir itself uses.
int openDescriptors(pid_t pid) {
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    // With port zero the kernel chose the number, so it is read back from the socket; on failure
    // the caller's port is left as it was.
    port = ntohs(address.sin_port);
    return fd;
}

namespace {

// A port handed to this test process is claimed for its life by a lock on a
// file named after it, which the kernel lets go when the process ends: tests
// run side by side, and one that picked a port and had not yet bound it would
// otherwise see it picked again by another.
bool claimForThisProcess(int port) {
    static const std::string kClaims = "/tmp/tolvrane-test-ports";
    static std::mutex claiming;
    static std::vector<int> held;  // open while the process lives, on purpose
    std::lock_guard lock(claiming);
    ::mkdir(kClaims.c_str(), 01777);
    const std::string path = kClaims + "/" + std::to_string(port);
    // Close-on-exec keeps started programs from inheriting the descriptor, since an inherited one
    // would hold the lock beyond this process's end.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The lock belongs to this one open of the file, so a second claim by the same process fails
    // as well and a port is not claimed twice.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

}  // namespace

int freePort() {
    // Below the system's ephemeral range (32768 and up): a port the kernel
    // hands out would be free for any outgoing connection of the tests running
    // beside this one to take as its own before the listener binds it.
    constexpr int kLowest = 20000, kHighest = 32767;
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> ports(kLowest, kHighest);
    int port = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        port = ports(pick);
        if (!claimForThisProcess(port)) continue;
        // The claim only binds processes that use these lock files; the trial listen finds ports
        // that other programs hold.
        if (int fd = listenOnLoopback(port); fd >= 0) {
            ::close(fd);
            return port;
        }
    }
    // All of those taken: one the kernel chooses.
    port = 0;
    // The socket was opened only to learn a number; port stays 0 if even this fails.
    if (int fd = listenOnLoopback(port); fd >= 0) ::close(fd);
    return port;
}

std::map<std::string, std::string> baseEnvironment() {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    // A fixed zone makes local times in a program's output the same on every machine.
    env["TZ"] = "UTC";
    // Sanitizer reports of a child would otherwise go to its captured stderr only.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env["TSAN_OPTIONS"] = tsan;
    return env;
}

}  // namespace testsupport
