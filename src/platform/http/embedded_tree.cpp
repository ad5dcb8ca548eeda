// The embedded-file tree of the file server: lookups by path and the cache of
// inflated files. Serving is file_server.cpp's.
#include <map>
#include <mutex>
#include <optional>

#include "platform/gzip.h"
#include "platform/http/file_server.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace qrytide::platform::http {

// Keyed by the entry's address, so the entries must stay in place while any tree holds the cache.
struct EmbeddedTree::Cache {
  std::mutex mutex;
  std::map<const EmbeddedFile*, std::shared_ptr<const std::string>> inflated;
};

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files)
    : EmbeddedTree(files, {}, std::make_shared<Cache>()) {}

// sub() comes through here to share one cache between trees, so a file inflated through one is
// ready in the others.
EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files, std::string prefix, std::shared_ptr<Cache> cache)
    : files_(files), prefix_(std::move(prefix)), cache_(std::move(cache)) {}

Result<EmbeddedTree> EmbeddedTree::sub(std::string_view folder) const {
  std::string clean = cleanPathLexical("/" + std::string(folder)).substr(1);
  // Folders are not stored, so one exists only if a file lies below it; the tree's own root is
  // refused too.
  if (clean.empty() || !isDir(clean)) return fail(Error("open " + std::string(folder) + ": file does not exist"));
  return EmbeddedTree(files_, prefix_ + clean + "/", cache_);
}

const EmbeddedFile* EmbeddedTree::file(std::string_view name) const {
  for (const auto& f : files_) {
    // Comparing sizes first rules out most entries cheaply, and no joined path has to be built.
    if (f.path.size() == prefix_.size() + name.size() && f.path.starts_with(prefix_) &&
        f.path.substr(prefix_.size()) == name) {
      return &f;
    }
  }
  return nullptr;
}

bool EmbeddedTree::isDir(std::string_view name) const {
  // The final slash keeps "cs" from matching "css/a.css"; an empty name asks about the tree's
  // root.
  std::string folder = prefix_ + std::string(name) + (name.empty() ? "" : "/");
  for (const auto& f : files_) {
    if (f.path.size() > folder.size() && f.path.starts_with(folder)) return true;
  }
  return false;
}

std::vector<DirEntry> EmbeddedTree::list(std::string_view name) const {
  std::string folder = prefix_ + std::string(name) + (name.empty() ? "" : "/");
  // The map folds the many files below one subfolder into a single entry and yields the names
  // sorted.
  std::map<std::string, bool> names;
  for (const auto& f : files_) {
    if (f.path.size() <= folder.size() || !f.path.starts_with(folder)) continue;
    std::string_view rest = f.path.substr(folder.size());
    auto slash = rest.find('/');
    bool dir = slash != std::string_view::npos;
    // For the folder "web/", "web/css/a.css" gives "css" as a folder and "web/x.txt" gives "x.txt"
    // as a file.
    names[std::string(rest.substr(0, slash))] |= dir;
  }
  std::vector<DirEntry> out;
  for (auto& [n, dir] : names) out.push_back({n, dir});
  return out;
}

Result<std::shared_ptr<const std::string>> EmbeddedTree::contents(const EmbeddedFile& file) const {
  // Held while inflating, so simultaneous requests for a file inflate it once and the later ones
  // wait for the result.
  std::lock_guard lock(cache_->mutex);
  auto& slot = cache_->inflated[&file];
  if (!slot) {
    // On failure the slot stays null, and the next call tries again.
    QRY_TRY(auto text, platform::contents(file));
    slot = std::make_shared<const std::string>(std::move(text));
  }
  return slot;
}

namespace {

// A coding's weight is "q=<number>"; "q=0", "q=0.0" ... refuse it.
bool weightAboveZero(std::string_view params) {
  std::string_view param = trimBlanks(params);
  if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
  std::string_view weight = param.substr(2);
  // "0.000" holds nothing but zeros and dots and refuses; "0.001", "1" and an empty weight accept.
  return weight.empty() || weight[0] != '0' || weight.find_first_not_of("0.") != std::string_view::npos;
}

}  // namespace

bool acceptsGzip(const Request& r) {
  const auto values = r.header.values("Accept-Encoding");
  if (values.empty()) return false;
  // gzip named outright decides; else "*" does.
  std::optional<bool> named, any;
  for (std::string_view line : values) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view coding = trimBlanks(item.substr(0, semi));
      bool weighted = semi == std::string_view::npos || weightAboveZero(item.substr(semi + 1));
      // One accepting gzip item outweighs a refusing one, whatever their order.
      if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) named = named.value_or(false) || weighted;
      else if (coding == "*") any = weighted;
    }
  }
  // "gzip;q=0, *" is false because the named coding decides, "*" alone is true, and "br" alone is
  // false.
  return named.value_or(any.value_or(false));
}

}  // namespace qrytide::platform::http
