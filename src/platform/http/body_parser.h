// A Beast message parser that copies body bytes straight into the buffer the
// current read gives it (setOutput), or drops them when `discard` is set; the
// head callbacks are left to the request and response parsers built on it.
// Internal to src/platform/http: it brings in Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

namespace qrytide::platform::http::detail {

template <bool isRequest>
class BodyParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  bool discard = false;

  void setOutput(std::span<std::byte> out) {
    out_ = reinterpret_cast<char*>(out.data());
    room_ = out.size();
  }
  // Bytes of the output given to setOutput that are still free.
  std::size_t room() const { return room_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    if (discard) return body.size();
    if (room_ == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room_, body.size());
    std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    return n;
  }

  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace qrytide::platform::http::detail
