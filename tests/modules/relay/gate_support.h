// Sign-in gate tests: replies parsed from the raw bytes, and a visitor that
// keeps its session cookie between requests like a browser.
#pragma once

#include <string>

#include "support/raw_reply.h"
#include "support/relay_server.h"
#include "support/text.h"

namespace qrytide::relay::gatetest {

using Reply = testing::RawReply;
using testing::parseReply;

// One browser: its Host and the session cookie the server last set.
struct Visitor {
  testing::RelayTestServer& server;
  std::string host;
  std::string cookie;  // "name=value", empty before the first reply

  // `headers`: extra lines, each ending in "\r\n". A body is sent as a form.
  platform::Task<Reply> send(std::string method, std::string target, std::string headers = "",
                             std::string body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
    raw += headers;
    if (!body.empty()) {
      raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    raw += "Connection: close\r\n\r\n" + body;
    Reply reply = parseReply(co_await server.exchange(raw));
    if (auto set = reply.header.get("Set-Cookie"); !set.empty()) cookie = std::string(set.substr(0, set.find(';')));
    co_return reply;
  }
};

using testing::contains;

}  // namespace qrytide::relay::gatetest
