/*
 * Turns a Page or a View into an HTML answer, with a fallback at each step. The serveError
 * functions build their view through errorView and pageView and end in renderPage like an ordinary
 * page, so they share its handling of failures. When a template fails, renderPage tries the error
 * template once and then plain text, both with status 500. Without a template set it goes to plain
 * text at once.
 */
#include "modules/dashboard/render.h"

#include "modules/trace/trace.h"
#include "platform/http/reply.h"

namespace qrytide::dashboard {

namespace http = platform::http;

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kErrorTemplate = "error";
constexpr std::string_view kErrorTitle = "Server Error";
constexpr std::string_view kPlainServerError = "500 Internal Server Error";

struct MenuFlag {
  int entry;
  std::string_view key;
};
// pageView sets every one of these flags and makes true the one whose entry equals ActivePage. A
// new menu entry needs a row here to be highlighted.
constexpr MenuFlag kMenuFlags[] = {
    {kMenuTunnel, "ActiveTunnel"}, {kMenuDomains, "ActiveDomains"},   {kMenuInspector, "ActiveInspector"},
    {kMenuLogs, "ActiveLogs"},     {kMenuHealth, "ActiveHealth"},     {kMenuSecurity, "ActiveSecurity"},
    {kMenuSettings, "ActiveSettings"},
};

// The type must be set before writeHeader, as headers go out ahead of the body. The body is only
// borrowed: callers wait for the send and so keep the string alive until the write has ended.
Task<Status> send(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", std::string(kHtmlType));
  w.writeHeader(status);
  co_return co_await w.write(std::string_view(body));
}

// An empty message turns HasMessage off, which is how serveError shows the page without additional
// information.
View errorView(std::string_view message) {
  Page page;
  page.Title = kErrorTitle;
  page.Message = message;
  return pageView(page);
}

}  // namespace

// One set for the whole process, created on first use. It is handed out by reference, so a changed
// link shows in every later pageView.
FrameLinks& frameLinks() {
  static FrameLinks links;
  return links;
}

View pageView(const Page& page) {
  const FrameLinks& links = frameLinks();
  View v;
  v.text("Title", page.Title);
  v.text("FontsCSS", links.FontsCSS);
  v.text("IconsCSS", links.IconsCSS);
  v.text("DocsURL", links.Docs);
  v.text("TutorialsURL", links.Tutorials);
  v.text("SoftwareURL", links.Software);
  v.text("SupportURL", "mailto:" + links.Support);
  for (const auto& m : kMenuFlags) v.flag(m.key, page.ActivePage == m.entry);
  const Configuration* c = page.Config;
  // A page may come without a configuration: ShowDomains is then true, RequiresAuth false and
  // TunnelHostname empty.
  v.flag("ShowDomains", !(c && c->Unmanaged));
  v.flag("RequiresAuth", c && RequiresAuth(c->Auth));
  v.text("TunnelHostname", c ? std::string_view(c->Hostname) : std::string_view());
  v.flag("Online", page.Online);
  v.text("AddrV4", page.AddrV4);
  v.text("AddrV6", page.AddrV6);
  v.flag("HasMessage", !page.Message.empty());
  v.text("Message", page.Message);
  v.flag("HasErrors", page.HasErrors());
  View errors;
  if (page.Errors) {
    for (const auto& [field, message] : *page.Errors) errors.text(field, message);
  }
  // Set even when there are no errors, so a template finds the key either way.
  v.object("Errors", std::move(errors));
  return v;
}

Task<Status> renderPage(http::ResponseWriter& w, const TemplateSet& set, std::string_view name, const View& view,
                        int status) {
  auto body = set.render(name, view);
  if (body) co_return co_await send(w, status, *body);
  trace::Errorf("dashboard: {}", body.error().message());
  // The test on the name keeps a failing error template from being rendered a second time. The
  // error page tried here carries no message; the reason goes to the log only.
  if (name != kErrorTemplate) {
    auto page = set.render(kErrorTemplate, errorView({}));
    if (page) co_return co_await send(w, 500, *page);
    trace::Errorf("dashboard: {}", page.error().message());
  }
  co_return co_await http::error(w, kPlainServerError, 500);
}

Task<Status> renderPage(http::ResponseWriter& w, std::string_view name, const View& view, int status) {
  auto set = defaultTemplates();
  // The error page comes from the same set, so without one only the plain answer is left.
  if (!set) {
    trace::Errorf("dashboard: {}", set.error().message());
    co_return co_await http::error(w, kPlainServerError, 500);
  }
  co_return co_await renderPage(w, **set, name, view, status);
}

Task<Status> serveErrorEx(http::ResponseWriter& w, const TemplateSet& set, int status, std::string_view message) {
  co_return co_await renderPage(w, set, kErrorTemplate, errorView(message), status);
}

Task<Status> serveErrorEx(http::ResponseWriter& w, int status, std::string_view message) {
  co_return co_await renderPage(w, kErrorTemplate, errorView(message), status);
}

Task<Status> serveErrorEx(http::ResponseWriter& w, int status, const platform::Error& error) {
  // Named: g++ 12 mishandles some temporaries inside co_await.
  const std::string message = error.message();
  co_return co_await serveErrorEx(w, status, message);
}

Task<Status> serveError(http::ResponseWriter& w, int status) { co_return co_await serveErrorEx(w, status, {}); }

}  // namespace qrytide::dashboard
