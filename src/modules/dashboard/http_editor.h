// The HTTP rule editor's form: one posted "http-edit" form turned into a
// fresh rule and a map of messages by field name. An edit passes the stored
// rule of the posted domain, whose password, one-time secret, OpenID secret,
// basic authentication, redirect and default document carry over where the
// form cannot show them.
//
//   co_await http::parseMultipartForm(r, kMaxFormMemory);
//   httpEditForm form(r, stored);         // stored: nullptr on create
//   if (auto st = co_await form.init(); !st) ...   // an unreadable upload
//   if (form.validate()) use(form.https);
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/loop.h"
#include "wirlet/rules.h"

namespace qrytide::dashboard {

// What a rule post may hold in memory, uploads included.
inline constexpr std::size_t kMaxFormMemory = 10'000'000;

class httpEditForm {
 public:
  httpEditForm(platform::http::Request& request, const wirlet::HttpServiceRule* stored = nullptr)
      : request(request), stored_(stored) {}

  // Fills the rule from the parsed post (the hashes on a worker); fails only
  // when an upload cannot be read, leaving the rest unread.
  platform::Task<platform::Status> init();
  // The domain, destination and encryption checks; true when no message was
  // stored, those of init included.
  bool validate();
  // Each stores its first failing test's message and returns false.
  bool validateDestination();
  bool validateEncryptionOpts();

  std::map<std::string, std::string, std::less<>> Errors;
  platform::http::Request& request;
  wirlet::HttpServiceRule https;
  bool resetPassword = false;
  std::string upstream;
  std::string tlsOption;
  std::string authMethod;
  std::string certificate;
  std::string privateKey;

 private:
  std::string value(std::string_view key) const;
  platform::Status readUpload(std::string_view field, std::string& buffer, std::string& base64);
  platform::Task<void> readPassword();
  void readOpenID();
  void readAuthPage();
  platform::Task<void> readBasicAuth();
  const wirlet::HttpServiceRule* stored_;
};

// The upstream URL with its scheme and host lower-cased and the rest (user,
// path, query) as typed; a text without "scheme://" is kept whole.
std::string lowerSchemeAndHost(std::string_view url);

}  // namespace qrytide::dashboard
