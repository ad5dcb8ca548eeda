// Rendering dashboard pages. A page handler fills a Page, turns it into a
// View with the keys of the shared partials, adds its own keys and renders:
//
//   Page page;
//   page.Title = "Quarrytide - Tunnel";
//   page.ActivePage = kMenuTunnel;
//   page.Config = &config;
//   View view = pageView(page);
//   view.list("HttpRules", rows);
//   co_return co_await renderPage(w, "http-overview", view);
//
// The page is rendered into memory first: a failing render is logged and
// answered with the error page and status 500, never with a cut-off page.
#pragma once

#include <string>
#include <string_view>

#include "modules/dashboard/page.h"
#include "modules/dashboard/templates.h"
#include "modules/dashboard/view.h"
#include "platform/http/request.h"
#include "platform/loop.h"

namespace qrytide::dashboard {

using platform::Task;

// Addresses the pages link to. The defaults name public hosts; tests and
// deployments without outside access set others before the dashboard serves.
struct FrameLinks {
  // The Lato and Montserrat web fonts' style sheet.
  std::string FontsCSS =
      "https://fonts.googleapis.com/css?family=Lato:400,400i,700,900|Montserrat:400,500,600,700&display=swap";
  // The icon font's own style sheet (Font Awesome 5 Free solid 5.14.0), which
  // loads the font; the icon classes are in /css/qrytide.css.
  std::string IconsCSS = "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/5.14.0/css/solid.min.css";
  std::string Docs = "https://quarrytide.com/docs";
  std::string Tutorials = "https://quarrytide.com/tutorials";
  std::string Software = "https://quarrytide.com/downloads";
  std::string Support = "support@quarrytide.com";  // behind "Contact"
};
FrameLinks& frameLinks();

// The keys of the shared partials (header, side menu, top bar, tunnel header,
// error page) and the page-wide values of the Page:
//   Title, FontsCSS, IconsCSS, DocsURL, TutorialsURL, SoftwareURL, SupportURL,
//   ActiveTunnel ... ActiveSettings (flags), ShowDomains (not self-hosted),
//   RequiresAuth (dashboard password set), Online, TunnelHostname, AddrV4,
//   AddrV6, HasMessage, Message, HasErrors, Errors (object: field -> message).
View pageView(const Page& page);

// Renders the template of the default set with the view and sends it with
// the status as "text/html; charset=utf-8".
Task<platform::Status> renderPage(platform::http::ResponseWriter& w, std::string_view name, const View& view,
                                  int status = 200);
// The same with a template set of one's own.
Task<platform::Status> renderPage(platform::http::ResponseWriter& w, const TemplateSet& set, std::string_view name,
                                  const View& view, int status = 200);

// The error page ("error", title "Server Error") with the status, and with
// the message as its additional information.
Task<platform::Status> serveError(platform::http::ResponseWriter& w, int status);
Task<platform::Status> serveErrorEx(platform::http::ResponseWriter& w, int status, std::string_view message);
// The same with the error's text.
Task<platform::Status> serveErrorEx(platform::http::ResponseWriter& w, int status, const platform::Error& error);
Task<platform::Status> serveErrorEx(platform::http::ResponseWriter& w, const TemplateSet& set, int status,
                                    std::string_view message);

}  // namespace qrytide::dashboard
