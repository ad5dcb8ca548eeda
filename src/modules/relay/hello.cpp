// HelloWorld and the built-in page files.
#include "modules/relay/handlers.h"
#include "modules/relay/pages.h"

namespace qrytide::relay {

// An unknown name gives an empty string, which parseAll tests for. If head.html is absent, its
// slots are simply removed.
std::string builtinPage(std::string_view name) {
  auto page = platform::findEmbedded(pageFiles(), name);
  if (!page) return {};
  std::string out(*page);
  constexpr std::string_view kHead = "{{> head}}";
  std::string head(platform::findEmbedded(pageFiles(), "head.html").value_or(""));
  while (!head.empty() && head.back() == '\n') head.pop_back();
  // Continues behind the inserted head, so a head that contained its own slot could not make this
  // loop endless.
  for (auto at = out.find(kHead); at != std::string::npos; at = out.find(kHead, at + head.size())) {
    out.replace(at, kHead.size(), head);
  }
  return out;
}

Task<Served> HelloWorld::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  // Composed on the first request and shared by later ones.
  static const std::string page = builtinPage("helloworld.html");
  w->header().set("Server", "Quarrytide");
  w->header().set("Content-Type", "text/html; charset=utf-8");
  w->writeHeader(200);
  (void)co_await w->write(page);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
