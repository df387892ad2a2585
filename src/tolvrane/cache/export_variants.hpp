#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tolvrane/base/content_coding.hpp"
#include "tolvrane/cache/atomic_file.hpp"

namespace tolvrane {

// Makes one compressed variant of a stream on a thread of its own, so that a
// refresh compresses while it downloads. At most a few pieces wait for it: a
// slower compressor holds the download back instead of filling memory.
class VariantMaker {
  public:
    // Writes into a file of the temporary path, registered with the pending files.
    VariantMaker(ContentCoding compression, std::string path, PendingFiles& pending);
    ~VariantMaker();
    VariantMaker(const VariantMaker&) = delete;
    VariantMaker& operator=(const VariantMaker&) = delete;

    void add(std::shared_ptr<const std::string> piece);
    // Waits until every piece is compressed and the file is on disk; or why it could not be made.
    std::expected<void, std::string> finish();
    // Stops without finishing the file (the download failed) and removes it.
    void abandon();
    // The file made, to be put in place once finish() succeeded.
    AtomicFile& file() { return file_; }
    ContentCoding compression() const { return compression_; }

  private:
    void run();

    const ContentCoding compression_;
    AtomicFile file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const std::string>> pieces_;
    bool ended_ = false;
    bool abandoned_ = false;
    std::expected<void, std::string> result_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace tolvrane
