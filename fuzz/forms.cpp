// Form bodies as handlers read them: the first line of the input is the
// request's Content-Type (and the query after a "?" in it), the rest the
// body, read as a URL-encoded or multipart form within a small memory bound.
#include <boost/asio/io_context.hpp>

#include "harness.h"
#include "platform/http/form.h"
#include "platform/http/request.h"

namespace qrytide::fuzz {
namespace {

namespace http = platform::http;

platform::Task<void> parse(std::shared_ptr<http::Request> r, bool multipart) {
  if (multipart) {
    (void)co_await http::parseMultipartForm(*r, 1 << 16);
  } else {
    (void)co_await http::parseForm(*r);
  }
  (void)co_await http::formValue(*r, "a");
  (void)co_await http::postFormValue(*r, "b");
  if (r->form) (void)r->form->encode();
}

}  // namespace

void forms(Input in) {
  const bool multipart = takeByte(in) & 1;
  std::string_view all = text(in);
  std::size_t eol = all.find('\n');
  std::string_view first = all.substr(0, eol);
  std::string body(eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1));
  std::string_view type = first.substr(0, first.find('?'));
  std::string_view query = type.size() < first.size() ? first.substr(type.size() + 1) : std::string_view();
  auto r = http::Request::make("POST", "http://forms.test/", std::move(body));
  if (!r) return;
  r->url.rawQuery = std::string(query);
  r->header.set("Content-Type", std::string(type));
  (void)http::parseMediaType(type);
  boost::asio::io_context ctx;
  start(ctx, parse(std::make_shared<http::Request>(std::move(*r)), multipart));
  settle(ctx);
}

}  // namespace qrytide::fuzz
