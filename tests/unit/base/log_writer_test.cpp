#include "tolvrane/base/log_writer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../file_size_limit.hpp"
#include "tolvrane/base/log.hpp"

namespace tolvrane {
namespace {

using namespace std::chrono_literals;

// A pipe the writer writes to; what comes out of it is read only once asked.
class Pipe {
  public:
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_ = ends[0];
        write_ = ends[1];
    }
    ~Pipe() {
        closeWriting();
        if (reader_.joinable()) reader_.join();
        ::close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writing() const { return write_; }
    // The least the system allows (a page): a writer that nobody reads stalls at once.
    void shrink() const { ::fcntl(write_, F_SETPIPE_SZ, 4096); }
    void closeWriting() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Reads from now on, until the writing end is closed (or ten seconds pass).
    void startReading() {
        reader_ = std::thread([this] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            char buffer[65536];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd readable{read_, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) continue;
                const ssize_t n = ::read(read_, buffer, sizeof buffer);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Whether the text came within the time (read, not only written).
    bool waitFor(std::string_view wanted, std::chrono::milliseconds longest) {
        const auto deadline = std::chrono::steady_clock::now() + longest;
        while (text().find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Everything, once the writing end is closed.
    std::string all() {
        closeWriting();
        if (reader_.joinable()) reader_.join();
        return text();
    }

  private:
    int read_ = -1;
    int write_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

std::string line(std::string_view message) {
    std::string out;
    appendLogLine(out, message);
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);) lines.push_back(each);
    return lines;
}

const std::regex kPrefixed("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)");

TEST(LogWriter, LinesOfManyThreadsComeWholeAndEachThreadsInOrder) {
    Pipe pipe;
    pipe.startReading();
    constexpr int kThreads = 4, kLines = 2000;
    {
        LogWriter writer(pipe.writing());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i)
                    writer.append(line(fmt::format("t{} {} {}", t, i, std::string(40, 'x'))));
            });
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(writer.flush(5s));
    }
    std::vector<int> next(kThreads, 0);
    const std::regex form("t([0-9]) ([0-9]+) x{40}");
    for (const std::string& each : linesOf(pipe.all())) {
        std::smatch prefixed, parts;
        ASSERT_TRUE(std::regex_match(each, prefixed, kPrefixed)) << each;
        const std::string message = prefixed[1];
        ASSERT_TRUE(std::regex_match(message, parts, form)) << each;
        const int t = std::stoi(parts[1]);
        EXPECT_EQ(std::stoi(parts[2]), next[t]++) << each;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// Nobody reads: what fits waits, the rest is dropped, and once lines are read
// again a line says how many went missing, where they went missing.
TEST(LogWriter, LinesThatCannotWaitAreDroppedAndCountedWhereTheyWentMissing) {
    Pipe pipe;
    pipe.shrink();
    constexpr int kLines = 3000;
    {
        LogWriter writer(pipe.writing(), 8192);
        for (int i = 0; i < kLines; ++i)
            writer.append(line(fmt::format("line {} {}", i, std::string(40, 'x'))));
        // A stop whose lines cannot be written is held for the time given, no longer.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(writer.flush(100ms));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);

        pipe.startReading();
        EXPECT_TRUE(writer.flush(5s));
        writer.append(line("after"));  // taken, now that lines are written again
        EXPECT_TRUE(writer.flush(5s));
    }
    const std::regex numbered("line ([0-9]+) x{40}");
    const std::regex dropped(
        "log: dropped ([0-9]+) lines while standard error could not be written");
    int expected = 0;  // the number of the next line
    int written = 0;   // numbered lines that came
    int told = 0;      // lines the drop lines name
    int missing = 0;   // since the last numbered line, as told
    std::vector<std::string> lines = linesOf(pipe.all());
    ASSERT_FALSE(lines.empty());
    for (const std::string& each : lines) {
        std::smatch prefixed, parts;
        ASSERT_TRUE(std::regex_match(each, prefixed, kPrefixed)) << each;
        const std::string message = prefixed[1];
        if (std::regex_match(message, parts, dropped)) {
            missing += std::stoi(parts[1]);
            told += std::stoi(parts[1]);
            continue;
        }
        if (message == "after") continue;
        ASSERT_TRUE(std::regex_match(message, parts, numbered)) << each;
        EXPECT_EQ(std::stoi(parts[1]), expected + missing) << each;
        expected = std::stoi(parts[1]) + 1;
        missing = 0;
        ++written;
    }
    EXPECT_GT(told, 0);
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + told, kLines);
    EXPECT_THAT(lines.back(), ::testing::EndsWith(" after"));
}

// A writer that gathers for an hour still writes at once when asked, and at its end.
TEST(LogWriter, FlushAndStopDoNotWaitForTheGathering) {
    Pipe pipe;
    pipe.startReading();
    {
        LogWriter writer(pipe.writing(), LogWriter::kMostPending, {.gather = 1h, .quiet = 2h});
        std::this_thread::sleep_for(50ms);  // gathering by now
        writer.append(line("first"));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(writer.flush(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        EXPECT_TRUE(pipe.waitFor(" first\n", 5s));
        writer.append(line("last"));
    }
    EXPECT_THAT(linesOf(pipe.all()), ::testing::ElementsAre(::testing::EndsWith(" first"),
                                                            ::testing::EndsWith(" last")));
}

// After a quiet time the writer sleeps until a line comes: the line wakes it.
TEST(LogWriter, TheFirstLineAfterAQuietTimeComesWithoutAFlush) {
    Pipe pipe;
    pipe.startReading();
    LogWriter writer(pipe.writing(), LogWriter::kMostPending, {.gather = 5ms, .quiet = 20ms});
    for (const char* message : {"one", "two"}) {
        std::this_thread::sleep_for(200ms);  // asleep by now
        writer.append(line(message));
        EXPECT_TRUE(pipe.waitFor(message, 5s)) << message;
    }
}

// A descriptor that takes nothing (a full disk) loses the lines, but a flush
// and the end are not held by it.
TEST(LogWriter, ADescriptorThatFailsHoldsNothingUp) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const auto before = std::chrono::steady_clock::now();
    {
        LogWriter writer(full);
        for (int i = 0; i < 10; ++i) writer.append(line("lost"));
        EXPECT_TRUE(writer.flush(5s));
        writer.append(line("lost too"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ::close(full);
}

// Standard error in a file on a disk that fills in the middle of a line: the
// part that went out stays (others may write to standard error too, so
// nothing is cut off it), but it is ended there, so that the lines after the
// gap (the one telling of it first) start lines of their own.
TEST(LogWriter, AFullDiskLetsNoLineRunOnFromAPartOfOne) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("log-writer-" + std::to_string(::getpid()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string lines;
    for (int i = 10; i < 50; ++i)
        lines += line("line " + std::to_string(i) + " before the disk filled");
    const auto content = [&] {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    {
        LogWriter writer(fd);
        {
            FileSizeLimit full(1000);
            writer.append(lines);
            EXPECT_TRUE(writer.flush(5s));
        }
        // The gap is told of at the next try, a second later; lines until then join it.
        for (int i = 0; i < 50 && content().find("log: dropped") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        writer.append(line("after"));
        EXPECT_TRUE(writer.flush(5s));
    }
    ::close(fd);
    const std::string text = content();
    std::filesystem::remove(file);
    const std::vector<std::string> written = linesOf(text);
    ASSERT_GE(written.size(), 3u) << text;
    uint64_t kept = 0;
    for (size_t i = 0; i + 2 < written.size(); ++i) {
        const std::string message = "line " + std::to_string(10 + i) + " before the disk filled";
        std::smatch parts;
        const bool whole = std::regex_match(written[i], parts, kPrefixed) && parts[1] == message;
        if (i + 3 == written.size() && !whole) {
            // The line the disk cut: a part of it (after its time), ended where it stopped.
            constexpr size_t kTime = std::string_view("2026/12/18 09:00:00 ").size();
            if (written[i].size() > kTime) {
                EXPECT_TRUE(message.starts_with(written[i].substr(kTime))) << written[i];
            }
            continue;
        }
        ASSERT_TRUE(std::regex_match(written[i], parts, kPrefixed)) << written[i];
        EXPECT_EQ(parts[1], "line " + std::to_string(10 + i) + " before the disk filled");
        ++kept;
    }
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(written[written.size() - 2], parts, kPrefixed));
    EXPECT_EQ(parts[1], "log: dropped " + std::to_string(40 - kept) +
                            " lines while standard error could not be written");
    ASSERT_TRUE(std::regex_match(written.back(), parts, kPrefixed));
    EXPECT_EQ(parts[1], "after");
}

}  // namespace
}  // namespace tolvrane
