// Signing in to the dashboard and out again: the password form, checked
// against the configuration's hash, marks the visitor's web session signed
// in; the gate (modules/api/auth) tests that mark on every other page.
#include "modules/api/auth.h"
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/render.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "vemo/webapp/webapp.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kLoginTitle = "Quarrytide - Login";
constexpr std::string_view kLoginTemplate = "login";

View loginView(const Configuration* config, std::string_view error) {
  Page page;
  page.Title = kLoginTitle;
  page.Config = config;
  if (!error.empty()) page.SetError("auth", std::string(error));
  View v = pageView(page);
  v.text("AuthError", page.Error("auth"));
  return v;
}

}  // namespace

Task<Status> Dashboard::login(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (r.method == "GET") co_return co_await renderPage(w, kLoginTemplate, loginView(config_, {}));
  if (r.method != "POST") co_return co_await serveErrorEx(w, 405, "Invalid method");
  const bool parsed = (co_await http::parseForm(r)).has_value();
  if (!parsed) co_return co_await serveErrorEx(w, 400, "Invalid form data");
  std::string password = r.form ? r.form->get("password") : std::string();
  if (password.empty()) co_return co_await serveErrorEx(w, 400, "Password is required");
  if (!config_ || !RequiresAuth(config_->Auth)) co_return co_await serveErrorEx(w, 500, "Authentication not configured");
  std::string hash = config_->Auth->Dashboard;

  // One derivation at a time: a burst of attempts waits here instead of
  // taking every worker of the pool.
  bool valid = false;
  {
    auto turn = co_await signIn_.lock();
    if (turn) valid = co_await api::ValidatePassword(std::move(password), std::move(hash));
  }
  if (!valid) co_return co_await renderPage(w, kLoginTemplate, loginView(config_, "Invalid password"));
  // A new session ID once the password passes: an ID planted before sign-in
  // is never a signed-in one.
  auto planted = vemo::webapp::StartSession(&w, &r);
  api::SetAuthentication(vemo::webapp::SignIn(planted, &w, &r), true);
  co_return co_await http::redirect(w, r, "/", 302);
}

Task<Status> Dashboard::logout(http::ResponseWriter& w, http::Request& r) {
  api::ClearAuthentication(w, r);
  co_return co_await http::redirect(w, r, "/login", 302);
}

}  // namespace qrytide::dashboard
