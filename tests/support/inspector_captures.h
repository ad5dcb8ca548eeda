// Captures of the traffic inspector made by hand, as its store keeps them:
// the record, its request file and, when given, its first response's file
// (written in the store's form), for tests of what shows them.
//
//   auto r = testing::makeCapture(dir.str(), "tcp:a.test:80", "/x", "HTTP/1.1 200 OK\r\n\r\nhi");
//   co_await inspector::SaveRequest(r);
#pragma once

#include <memory>
#include <string>

#include "modules/inspector/inspector.h"
#include "support/temp_dir.h"

namespace qrytide::testing {

inline std::shared_ptr<inspector::HttpRequest> makeCapture(const std::string& folder, std::string tuple,
                                                           std::string path, std::string response = {}) {
  auto r = std::make_shared<inspector::HttpRequest>();
  r->ID = NewUID();
  r->Tuple = std::move(tuple);
  r->Method = "GET";
  r->Host = "site.test";
  r->Path = std::move(path);
  r->Created = platform::Time::now();
  r->RequestFilename = folder + "/" + r->ID.String() + ".request";
  writeFile(r->RequestFilename, "GET " + r->Path + " HTTP/1.1\r\nHost: site.test\r\n\r\n");
  if (!response.empty()) {
    inspector::HttpResponse first;
    first.ID = NewUID();
    first.ResponseFilename = folder + "/" + r->ID.String() + ".response";
    writeFile(first.ResponseFilename, response);
    first.StatusCode = 200;
    r->Responses.push_back(first.ResponseFilename);
    r->responses.push_back(first);
    r->StatusCode = 200;
  }
  return r;
}

}  // namespace qrytide::testing
