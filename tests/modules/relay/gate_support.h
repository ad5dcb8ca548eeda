// Sign-in gate tests: replies parsed from the raw bytes, and a visitor that
// keeps its session cookie between requests like a browser.
#pragma once

#include <string>

#include "platform/http/header.h"
#include "support/relay_server.h"

namespace qrytide::relay::gatetest {

struct Reply {
  int status = 0;
  platform::http::Header header;
  std::string body;  // chunked bodies decoded
  std::string raw;
};

inline Reply parseReply(const std::string& raw) {
  Reply out;
  out.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      out.header.add(line.substr(0, colon), std::string(platform::http::trimBlanks(line.substr(colon + 1))));
    }
    at = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (out.header.get("Transfer-Encoding") == "chunked") {
    std::string decoded;
    std::size_t pos = 0;
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    body = decoded;
  }
  out.body = std::move(body);
  return out;
}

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

inline bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace qrytide::relay::gatetest
