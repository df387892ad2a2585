#include "tolvrane/ops/access_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../file_size_limit.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The value of a sample of the metrics text, -1 when it is missing.
double sample(const std::string& series) {
    std::istringstream lines(metrics::render());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

struct ScratchLog {
    ScratchLog() {
        std::string pattern = (fs::temp_directory_path() / "access-log-XXXXXX").string();
        directory = ::mkdtemp(pattern.data());
        file = directory / "access.log";
    }
    ~ScratchLog() {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    fs::path directory;
    fs::path file;
};

TEST(AccessLog, WritesTheLinesHandedOverAndReopensTheFileByItsName) {
    ScratchLog scratch;
    AccessLog log;
    EXPECT_FALSE(log.enabled());
    ASSERT_TRUE(log.configure(scratch.file.string(), AccessLog::Format::Json));
    EXPECT_TRUE(log.enabled());
    EXPECT_EQ(log.format(), AccessLog::Format::Json);
    EXPECT_EQ(fs::status(scratch.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    log.write("one\n", log.setting().generation);
    log.write("two\n", log.setting().generation);
    log.flush(5s);
    EXPECT_EQ(readFile(scratch.file), "one\ntwo\n");

    // As logrotate does: the file is moved, then the log told to reopen it.
    fs::rename(scratch.file, scratch.directory / "access.log.1");
    log.write("three\n", log.setting().generation);
    log.reopen();
    log.write("four\n", log.setting().generation);
    log.flush(5s);
    EXPECT_EQ(readFile(scratch.directory / "access.log.1"), "one\ntwo\n");
    EXPECT_EQ(readFile(scratch.file), "three\nfour\n");

    // Appended to, never truncated: a restart keeps what was there.
    AccessLog again;
    ASSERT_TRUE(again.configure(scratch.file.string(), AccessLog::Format::Combined));
    again.write("five\n", again.setting().generation);
    again.flush(5s);
    EXPECT_EQ(readFile(scratch.file), "three\nfour\nfive\n");
}

TEST(AccessLog, LinesMadeBeforeANewDestinationStillGoWhereTheyWereMeantTo) {
    ScratchLog scratch;
    const fs::path json = scratch.directory / "access.json";
    AccessLog log;
    ASSERT_TRUE(log.configure(scratch.file.string(), AccessLog::Format::Combined));
    const uint64_t before = log.setting().generation;
    log.write("combined 1\n", before);
    // A reload: the loops still hold lines of the old setting and hand them over later.
    ASSERT_TRUE(log.configure(json.string(), AccessLog::Format::Json));
    EXPECT_NE(log.setting().generation, before);
    EXPECT_EQ(log.format(), AccessLog::Format::Json);
    log.write("combined 2\n", before);
    log.write("{\"json\":1}\n", log.setting().generation);
    log.flush(5s);
    EXPECT_EQ(readFile(scratch.file), "combined 1\ncombined 2\n");
    EXPECT_EQ(readFile(json), "{\"json\":1}\n");
}

// Lines of a setting whose destination fails past the time it is kept for
// them: dropped and counted, never written to the next file in its format.
TEST(AccessLog, LinesOfAReplacedDestinationThatKeepsFailingReachNoOtherFile) {
    ScratchLog scratch;
    const fs::path json = scratch.directory / "access.json";
    AccessLog log;
    ASSERT_TRUE(log.configure("/dev/full", AccessLog::Format::Combined));
    const uint64_t before = log.setting().generation;
    log.write("combined 1\n", before);
    log.flush(200ms);  // tried, and failing
    const double droppedBefore = std::max(0.0, sample("tolvrane_access_log_dropped_lines_total"));
    ASSERT_TRUE(log.configure(json.string(), AccessLog::Format::Json));
    log.write("combined 2\n", before);
    log.write("{\"json\":1}\n", log.setting().generation);
    // Beyond the five seconds the replaced destination is kept, retried each second.
    std::this_thread::sleep_for(6500ms);
    log.flush(2s);
    EXPECT_EQ(readFile(json), "{\"json\":1}\n");
    EXPECT_EQ(sample("tolvrane_access_log_dropped_lines_total"), droppedBefore + 2);
}

TEST(AccessLog, AFileThatCannotBeOpenedChangesNothing) {
    ScratchLog scratch;
    AccessLog log;
    ASSERT_TRUE(log.configure(scratch.file.string(), AccessLog::Format::Combined));
    auto refused = log.configure((scratch.directory / "missing" / "access.log").string(),
                                 AccessLog::Format::Json);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "open " + (scratch.directory / "missing" / "access.log").string() +
                                   ": no such file or directory");
    EXPECT_EQ(log.format(), AccessLog::Format::Combined);
    log.write("kept\n", log.setting().generation);
    log.flush(5s);
    EXPECT_EQ(readFile(scratch.file), "kept\n");

    // Off: nothing is wanted, and what comes anyway goes nowhere.
    ASSERT_TRUE(log.configure("", AccessLog::Format::Combined));
    EXPECT_FALSE(log.enabled());
}

TEST(AccessLog, AFullDiskNeitherBlocksTheCallerNorGrowsMemory) {
    AccessLog log;
    ASSERT_TRUE(log.configure("/dev/full", AccessLog::Format::Combined));
    const double failuresBefore = std::max(0.0, sample("tolvrane_access_log_write_failures_total"));
    const double droppedBefore = std::max(0.0, sample("tolvrane_access_log_dropped_lines_total"));
    const std::string batch(AccessLog::kBatch - 1, 'x');
    const auto start = std::chrono::steady_clock::now();
    // 16 MiB while nothing can be written: half of it waits, the rest is dropped.
    for (int i = 0; i < 256; ++i) log.write(batch + "\n", log.setting().generation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    log.flush(300ms);
    EXPECT_GE(sample("tolvrane_access_log_write_failures_total"), failuresBefore + 1);
    EXPECT_GE(sample("tolvrane_access_log_dropped_lines_total"), droppedBefore + 100);
}

// The disk fills in the middle of a batch, and the file is rotated before it
// has room again: the line the disk cut short is taken back off the first
// file and goes whole into the next, so each file holds whole lines and every
// line is in one of them once. A line says when writing works again.
TEST(AccessLog, AFullDiskLeavesNoPartOfALineInAnyFile) {
    ScratchLog scratch;
    std::string lines;
    for (int i = 10; i < 60; ++i)
        lines += "192.0.2.7 - - \"GET /line/" + std::to_string(i) + " HTTP/1.1\" 200 5\n";
    const auto whole = [](const std::string& text) {
        std::istringstream in(text);
        size_t count = 0;
        for (std::string line; std::getline(in, line); ++count)
            if (!line.starts_with("192.0.2.7 - - \"GET /line/") || !line.ends_with("\" 200 5"))
                return std::string::npos;
        return text.empty() || text.ends_with('\n') ? count : std::string::npos;
    };
    {
        CapturedStandardError errors(scratch.directory / "errors");
        AccessLog log;
        ASSERT_TRUE(log.configure(scratch.file.string(), AccessLog::Format::Combined));
        {
            FileSizeLimit full(1000);
            log.write(lines, log.setting().generation);
            log.flush(300ms);  // tried, and failing
            ASSERT_GT(fs::file_size(scratch.file), 0u);
            EXPECT_LE(fs::file_size(scratch.file), 1000u);
            // As logrotate does it, while the disk is still full.
            fs::rename(scratch.file, scratch.directory / "access.log.1");
        }
        log.reopen();
        log.flush(5s);
        flushLog();
    }
    const std::string first = readFile(scratch.directory / "access.log.1");
    const std::string next = readFile(scratch.file);
    EXPECT_NE(whole(first), std::string::npos) << first;
    EXPECT_NE(whole(next), std::string::npos) << next;
    EXPECT_EQ(first + next, lines);
    const std::string logged = readFile(scratch.directory / "errors");
    EXPECT_NE(logged.find("access log: cannot write to " + scratch.file.string() +
                          ": file too large; retrying"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("access log: writing to " + scratch.file.string() + " works again"),
              std::string::npos)
        << logged;
}

}  // namespace
}  // namespace tolvrane
