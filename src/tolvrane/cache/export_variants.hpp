#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvrane {

// The compressed forms an export is also kept in.
enum class Compression { Gzip, Zstd };

// ".gz" or ".zst".
std::string_view variantExtension(Compression compression);

// The name of an export's variant: the digest of the export it was made from
// is in the name, so a variant can never be taken for another version's.
std::string variantFilename(std::string_view exportFilename, std::string_view digest,
                            Compression compression);

// Makes one compressed variant of a stream on a thread of its own, so that a
// refresh compresses while it downloads. At most a few pieces wait for it: a
// slower compressor holds the download back instead of filling memory.
class VariantMaker {
  public:
    VariantMaker(Compression compression, std::string path);
    ~VariantMaker();
    VariantMaker(const VariantMaker&) = delete;
    VariantMaker& operator=(const VariantMaker&) = delete;

    void add(std::shared_ptr<const std::string> piece);
    // Waits until every piece is compressed and the file is on disk; or why it could not be made.
    std::expected<void, std::string> finish();
    // Stops without finishing the file (the download failed): nothing more is written or synced.
    void abandon();
    const std::string& path() const { return path_; }
    Compression compression() const { return compression_; }

  private:
    void run();

    const Compression compression_;
    const std::string path_;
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
