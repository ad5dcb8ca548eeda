// The gate pages: the frame and boxes composed and parsed as mustache
// templates once, rendered per request.
#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include <array>
#include <memory>
#include <stdexcept>

#include "modules/relay/pages.h"
#include "platform/http/header.h"

namespace qrytide::relay {
namespace {

namespace mustache = kainjow::mustache;

struct GateSource {
  std::string_view file;
  std::string_view documentTitle;
};
// Indexed by GatePage's numeric value in renderGatePage, so the order here must match that enum.
constexpr std::array<GateSource, 3> kGateSources = {{
    {"signin.html", "Authenticate"},
    {"passcode.html", "Authenticate"},
    {"setup.html", "2-Factor Authentication"},
}};

// The search resumes after the inserted value, so a value that contains the slot is not expanded
// again. The slot must not be empty: it would match at every step and the loop would not end.
void replaceAll(std::string& text, std::string_view slot, std::string_view value) {
  for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size())) {
    text.replace(at, slot.size(), value);
  }
}

// The pages may be used only when status is ok; after a failure the entry that failed and those
// behind it are null.
struct GateTemplates {
  platform::Status status = platform::ok();
  std::array<std::unique_ptr<mustache::mustache>, kGateSources.size()> pages;
};

GateTemplates parseAll() {
  GateTemplates out;
  const std::string frame = builtinPage("gate.html");
  for (std::size_t i = 0; i < kGateSources.size(); ++i) {
    auto box = platform::findEmbedded(pageFiles(), kGateSources[i].file);
    if (frame.empty() || !box) {
      out.status = platform::fail(fmt::format("template: default: page {} is not built in", kGateSources[i].file));
      return out;
    }
    std::string text = frame;
    // Both slots are filled as plain text before parsing, so the template parser does not meet
    // them as partials. The title goes first, so a title slot inside a box file would stay
    // unfilled.
    replaceAll(text, "{{> title}}", kGateSources[i].documentTitle);
    replaceAll(text, "{{> box}}", std::string(*box));
    auto page = std::make_unique<mustache::mustache>(text);
    if (!page->is_valid()) {
      out.status = platform::fail(fmt::format("template: default ({}): {}", kGateSources[i].file, page->error_message()));
      return out;
    }
    out.pages[i] = std::move(page);
  }
  return out;
}

// Parsed on the first call and kept for the life of the process, a failure included. Calling
// parseGatePages early brings such a failure out before a page is rendered.
GateTemplates& templates() {
  static GateTemplates t = parseAll();
  return t;
}

}  // namespace

platform::Status parseGatePages() { return templates().status; }

std::string renderGatePage(GatePage page, const GateView& view) {
  auto& t = templates();
  // Without this check a failed parse would lead to a null page being dereferenced below.
  if (!t.status) throw std::runtime_error(t.status.error().message());
  mustache::data data;
  std::string logo = filterURL(view.LogoURL);
  std::string site = filterURL(view.SiteURL);
  data.set("Title", view.Title);
  data.set("HasLogo", view.LogoURL.empty() ? mustache::data::type::bool_false : mustache::data::type::bool_true);
  data.set("HasSite", view.SiteURL.empty() ? mustache::data::type::bool_false : mustache::data::type::bool_true);
  data.set("LogoURL", logo);
  data.set("SiteURL", site);
  data.set("QR", view.QR);
  data.set("HasNotice", view.Notice.empty() ? mustache::data::type::bool_false : mustache::data::type::bool_true);
  data.set("Notice", view.Notice);
  return t.pages[static_cast<std::size_t>(page)]->render(data);
}

// Text before the first colon counts as a scheme unless it holds a slash. So "javascript:x"
// becomes the harmless fragment, "/a:b" passes as a path, and "localhost:8080" is refused because
// "localhost" is read as a scheme.
std::string filterURL(std::string_view url) {
  if (auto colon = url.find(':'); colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    auto scheme = url.substr(0, colon);
    if (!platform::http::equalFold(scheme, "http") && !platform::http::equalFold(scheme, "https") &&
        !platform::http::equalFold(scheme, "mailto")) {
      return "#ZgotmplZ";
    }
  }
  // Reserved and unreserved bytes and existing escapes stay; anything else
  // (blanks, quotes, parentheses, non-ASCII) is percent-encoded.
  constexpr std::string_view kKept = "!#$&*+,/:;=?@[]-._~%";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too: the
  // UTF-8 bytes of "é" become "%C3%A9". A percent sign is kept, so "%20" does not turn into
  // "%2520".
  for (unsigned char c : url) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qrytide::relay
