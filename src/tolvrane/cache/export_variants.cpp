#include "tolvrane/cache/export_variants.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

namespace tolvrane {

namespace {

constexpr size_t kMaxWaiting = 16;
// The fastest levels: a refresh compresses 20 MiB twice while it downloads, and
// level 1 still shrinks the JSON five to six times (level 6 gains a fifth for 3.5× the time).
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;
// Below the threads that serve: a variant is a saving, not an answer.
constexpr int kVariantNice = 10;

// One compressor over one output file.
class Compressor {
  public:
    virtual ~Compressor() = default;
    // Compresses the bytes; empty and last: the end of the stream.
    virtual std::expected<void, std::string> put(std::string_view bytes, bool last) = 0;
};

class GzipCompressor final : public Compressor {
  public:
    explicit GzipCompressor(AtomicFile& file) : file_(file), out_(size_t{64} * 1024) {
        ok_ =
            deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipCompressor() override {
        if (ok_) deflateEnd(&stream_);
    }
    std::expected<void, std::string> put(std::string_view bytes, bool last) override {
        if (!ok_) return std::unexpected(std::string("gzip: cannot start"));
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        int result = Z_OK;
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
            stream_.avail_out = static_cast<uInt>(out_.size());
            result = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) return std::unexpected(std::string("gzip: stream error"));
            auto written = file_.write({out_.data(), out_.size() - stream_.avail_out});
            if (!written) return written;
        } while (stream_.avail_out == 0 || (last && result != Z_STREAM_END));
        return {};
    }

  private:
    AtomicFile& file_;
    z_stream stream_{};
    bool ok_ = false;
    std::vector<char> out_;
};

class ZstdCompressor final : public Compressor {
  public:
    explicit ZstdCompressor(AtomicFile& file)
        : file_(file), context_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
        if (context_) ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kZstdLevel);
    }
    ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }
    std::expected<void, std::string> put(std::string_view bytes, bool last) override {
        if (!context_) return std::unexpected(std::string("zstd: cannot start"));
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        while (true) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            size_t left =
                ZSTD_compressStream2(context_, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left))
                return std::unexpected("zstd: " + std::string(ZSTD_getErrorName(left)));
            auto written = file_.write({out_.data(), out.pos});
            if (!written) return written;
            if (last ? left == 0 : in.pos == in.size) return {};
        }
    }

  private:
    AtomicFile& file_;
    ZSTD_CCtx* context_;
    std::vector<char> out_;
};

}  // namespace

VariantMaker::VariantMaker(ContentCoding compression, std::string path, PendingFiles& pending)
    : compression_(compression),
      file_(std::move(path), pending),
      thread_(&VariantMaker::run, this) {}

VariantMaker::~VariantMaker() {
    {
        // Not finished by now (the refresh ended early): nothing more is wanted of it.
        std::lock_guard lock(mutex_);
        ended_ = abandoned_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void VariantMaker::add(std::shared_ptr<const std::string> piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ || pieces_.size() < kMaxWaiting; });
    if (done_) return;  // failed already: the rest is not wanted
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
}

std::expected<void, std::string> VariantMaker::finish() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    return result_;
}

void VariantMaker::abandon() {
    {
        std::unique_lock lock(mutex_);
        ended_ = abandoned_ = true;
        pieces_.clear();
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
    }
    file_.abandon();
}

void VariantMaker::run() {
    auto fail = [&](std::string why) {
        std::lock_guard lock(mutex_);
        result_ = std::unexpected(std::move(why));
        done_ = true;
        pieces_.clear();
        changed_.notify_all();
    };
    // The version is answered plain meanwhile: serving it, and the other
    // members taking it, come first. On Linux this sets the thread's own priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kVariantNice);
    if (auto opened = file_.open(); !opened) return fail(opened.error());
    std::unique_ptr<Compressor> compressor;
    if (compression_ == ContentCoding::Gzip) {
        compressor = std::make_unique<GzipCompressor>(file_);
    } else {
        compressor = std::make_unique<ZstdCompressor>(file_);
    }
    while (true) {
        std::shared_ptr<const std::string> piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ended_ || !pieces_.empty(); });
            if (abandoned_) {
                done_ = true;
                changed_.notify_all();
                return;
            }
            if (pieces_.empty()) break;
            piece = std::move(pieces_.front());
            pieces_.pop_front();
            changed_.notify_all();
        }
        if (auto put = compressor->put(*piece, false); !put) return fail(put.error());
    }
    if (auto put = compressor->put({}, true); !put) return fail(put.error());
    // On disk before a rename makes it a variant, as the export itself.
    if (auto finished = file_.finish(); !finished) return fail(finished.error());
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

}  // namespace tolvrane
