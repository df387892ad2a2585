#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <span>
#include <string>
#include <string_view>

#include "tolvrane/http/header_fields.hpp"

namespace tolvrane::http {

// The largest message header the proxy reads, from clients and the upstream alike.
inline constexpr uint32_t kHeaderLimit = 1 << 20;
// Room for a whole header plus one read: whatever a peer sends, the bytes a
// connection buffers stay below this, chunk extensions and trailers included.
inline constexpr size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;

// A read buffer grown past this by one large header gives the room back once
// it holds less: connections are many, and most idle.
inline constexpr size_t kKeptBufferRoom = size_t{64} * 1024;

template <typename Buffer>
void giveBackGrownRoom(Buffer& buffer) {
    if (buffer.capacity() > kKeptBufferRoom && buffer.size() < kKeptBufferRoom)
        buffer.shrink_to_fit();
}

// An HTTP/1.x parser over Beast's that keeps the header in HeaderFields, the
// trailers of a chunked body apart from it, and copies the body into whatever
// room the caller gives it. Nothing in it throws: a header that cannot be
// stored ends the parse with header_limit.
template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
  public:
    using error_code = boost::system::error_code;
    using verb = boost::beast::http::verb;

    MessageParser() {
        this->header_limit(kHeaderLimit);
        this->body_limit(boost::none);
    }

    verb method() const { return method_; }
    std::string_view methodString() const {
        return std::string_view(startLine_).substr(0, methodLength_);
    }
    std::string_view target() const { return std::string_view(startLine_).substr(methodLength_); }
    int status() const { return status_; }
    int version() const { return version_; }
    HeaderFields& fields() { return fields_; }
    const HeaderFields& fields() const { return fields_; }
    const HeaderFields& trailers() const { return trailers_; }

    // Where the next body bytes go; bodyReceived tells how many have come since.
    void setBodyBuffer(std::span<char> room) {
        room_ = room;
        received_ = 0;
    }
    size_t bodyReceived() const { return received_; }

  private:
    void on_request_impl(verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version, error_code& ec) override {
        method_ = method;
        version_ = version;
        headerBytes_ = methodText.size() + target.size() + 11;
        store(ec, [&] {
            startLine_.assign(methodText.data(), methodText.size());
            startLine_.append(target.data(), target.size());
            methodLength_ = methodText.size();
        });
    }

    void on_response_impl(int status, boost::beast::string_view reason, int version,
                          error_code&) override {
        status_ = status;
        version_ = version;
        headerBytes_ = reason.size() + 14;
    }

    void on_field_impl(boost::beast::http::field id, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override {
        // Beast limits the bytes it has not parsed yet; this holds the header as
        // a whole, and the trailers as a second header, to the limit.
        size_t& bytes = headerDone_ ? trailerBytes_ : headerBytes_;
        bytes += name.size() + value.size() + 4;
        if (bytes > kHeaderLimit) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        HeaderFields& into = headerDone_ ? trailers_ : fields_;
        store(ec, [&] { into.add(id, {name.data(), name.size()}, {value.data(), value.size()}); });
    }

    void on_header_impl(error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        return copyBody(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code& ec) override {
        return copyBody(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    // Copies as much as there is room for; need_buffer asks for more room.
    std::size_t copyBody(boost::beast::string_view body, error_code& ec) {
        size_t n = std::min(body.size(), room_.size() - received_);
        std::copy_n(body.data(), n, room_.data() + received_);
        received_ += n;
        if (n < body.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    // Memory running out while storing a header is the header's fault, not the process's.
    template <typename F>
    static void store(error_code& ec, F&& f) noexcept {
        try {
            f();
        } catch (...) {
            ec = boost::beast::http::error::header_limit;
        }
    }

    verb method_ = verb::unknown;
    std::string startLine_;  // method, then target
    size_t methodLength_ = 0;
    int status_ = 0;
    int version_ = 11;
    bool headerDone_ = false;
    size_t headerBytes_ = 0;
    size_t trailerBytes_ = 0;
    HeaderFields fields_;
    HeaderFields trailers_;
    std::span<char> room_;
    size_t received_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace tolvrane::http
