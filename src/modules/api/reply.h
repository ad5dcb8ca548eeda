// The management API's JSON replies and request bodies.
//
//   co_return co_await jsonEncode(w, wirlet::BasicResponse{.Status = true});
//   co_await jsonEncode(w, refusal, 403);
//   wirlet::TunConfiguration body;
//   if (auto st = co_await jsonDecode(*r.body, body); !st) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json.h"

namespace qrytide::api {

// A request body larger than this is refused (413 when its length is
// announced) before it is decoded; rules with their certificates fit well.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;
// Bodies read into memory at once; other requests wait for their turn.
inline constexpr std::size_t kBodiesAtOnce = 4;
// The time a body has to arrive once its turn came.
inline constexpr std::chrono::seconds kBodyReadTime{30};

namespace detail {
platform::Task<platform::Status> writeJson(platform::http::ResponseWriter& w, platform::Result<std::string> text,
                                           int status);
platform::Task<platform::Result<std::string>> readBody(platform::http::Body& body);
}  // namespace detail

// Sets "Content-Type: application/json" and "Close: true", then writes the
// status and the value as compact JSON and a newline (<, > and & escaped).
// A failure is printed as "Error: error writing response - <text>" and
// returned; callers may ignore it.
template <class T>
platform::Task<platform::Status> jsonEncode(platform::http::ResponseWriter& w, const T& value, int status = 200) {
  return detail::writeJson(w, platform::json::marshal(value), status);
}

// Decodes the first JSON value of the body into the record; keys the record
// lacks are ignored and the decoder's error is returned unchanged.
template <class T>
platform::Task<platform::Status> jsonDecode(platform::http::Body& body, T& value) {
  QRY_CO_TRY(auto text, co_await detail::readBody(body));
  co_return platform::json::decodeFirst(text, value);
}

}  // namespace qrytide::api
