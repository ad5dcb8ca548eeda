/*
 * Loads the embedded HTML files of a folder into parsed mustache pages and renders them by name.
 * Loading runs in two passes: the first collects the checked sources, since a page may name a
 * partial that comes later in the list; the second splices partials in as plain text and parses
 * the result. One bad source therefore fails the whole load instead of a later request. Rendering
 * collects its output in a string, so a failure halfway yields an error and not half a page.
 */
#include "modules/dashboard/templates.h"

#include <kainjow/mustache.hpp>

#include <fmt/format.h>

#include <exception>
#include <set>
#include <vector>

namespace qrytide::dashboard {

namespace mustache = kainjow::mustache;

// A page's text with its partials in place, and its parsed form. A render
// that fails leaves the parsed form marked as failed (the engine keeps the
// error), so it is parsed again from the text.
struct TemplateSet::Compiled {
  std::string text;
  std::unique_ptr<mustache::mustache> parsed;
};

namespace {

constexpr std::string_view kSetName = "default";
constexpr std::string_view kSuffix = ".html";
// Partials nested deeper than this are a cycle the check missed or a mistake.
constexpr int kMaxDepth = 16;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error loadError(std::string_view name, std::string_view what) {
  return Error(fmt::format("template: {}: {}: {}", kSetName, name, what));
}

// Tags that would write a value unescaped or hide tags from this check.
Status checkTags(std::string_view name, std::string_view text) {
  // The character behind the two braces decides the kind of tag: "{{{Name}}}" shows '{' at offset
  // 2 and is refused. Text that ends in "{{" gives '\0' and passes here; judging it is left to the
  // parser.
  for (auto at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    char kind = at + 2 < text.size() ? text[at + 2] : '\0';
    if (kind == '{' || kind == '&') return fail(loadError(name, "unescaped value tag"));
    if (kind == '=') return fail(loadError(name, "delimiter change"));
  }
  return ok();
}

using Sources = std::map<std::string, std::string, std::less<>>;

// Depth-first: the result has its nested partials in place already and is not scanned again. The
// stack holds the names still being expanded, as views into the sources, so the sources must stay
// unchanged meanwhile. A failed call leaves its names on the stack, which then must not be reused.
Result<std::string> expand(const Sources& sources, std::string_view name, std::vector<std::string_view>& stack) {
  auto it = sources.find(name);
  if (it == sources.end()) return fail(Error(fmt::format("no such template \"{}\"", name)));
  // Only the open chain counts, so a page may include the same partial twice side by side.
  for (auto open : stack) {
    if (open == name) return fail(Error(fmt::format("partial \"{}\" includes itself", name)));
  }
  // The page itself takes one place: 15 nested partials fit and the 16th fails.
  if (stack.size() >= kMaxDepth) return fail(Error("partials nested too deep"));
  stack.push_back(name);
  const std::string& text = it->second;
  std::string out;
  std::size_t from = 0;
  // For "a{{> nav }}b", at is 1 and close is 9; the five characters from 4 trim to "nav", and
  // copying resumes at 11 with "b".
  for (auto at = text.find("{{>"); at != std::string::npos; at = text.find("{{>", from)) {
    auto close = text.find("}}", at);
    if (close == std::string::npos) return fail(Error("unclosed partial tag"));
    out.append(text, from, at - from);
    auto inner = expand(sources, trimmed(std::string_view(text).substr(at + 3, close - at - 3)), stack);
    if (!inner) return inner;
    out += *inner;
    from = close + 2;
  }
  out.append(text, from);
  stack.pop_back();
  return out;
}

Result<std::unique_ptr<mustache::mustache>> parse(std::string_view name, const std::string& text) {
  auto parsed = std::make_unique<mustache::mustache>(text);
  if (!parsed->is_valid()) return fail(loadError(name, parsed->error_message()));
  return parsed;
}

}  // namespace

Result<TemplateSet> TemplateSet::load(std::span<const platform::EmbeddedFile> files, std::string_view folder) {
  std::string prefix = std::string(folder) + "/";
  Sources sources;
  for (const auto& f : files) {
    if (!f.path.starts_with(prefix) || !f.path.ends_with(kSuffix)) continue;
    // With the folder "templates", "templates/tcp-edit.html" has 23 characters; less 10 for the
    // prefix and 5 for the suffix, 8 remain: "tcp-edit". The prefix ends in a slash and the suffix
    // has none, so they cannot overlap and the length cannot wrap.
    std::string_view name = f.path.substr(prefix.size(), f.path.size() - prefix.size() - kSuffix.size());
    if (name.find('/') != std::string_view::npos) continue;
    QRY_TRY(auto text, platform::contents(f));
    QRY_CHECK(checkTags(name, text));
    sources.emplace(std::string(name), std::move(text));
  }
  if (sources.empty()) return fail(Error(fmt::format("template: {}: no templates in {}", kSetName, folder)));
  TemplateSet set;
  // Partials are compiled as pages of their own too, so a broken one fails the load even if no
  // page includes it.
  for (const auto& [name, text] : sources) {
    std::vector<std::string_view> stack;
    auto full = expand(sources, name, stack);
    if (!full) return fail(loadError(name, full.error().message()));
    auto compiled = std::make_shared<Compiled>();
    compiled->text = std::move(*full);
    QRY_TRY(compiled->parsed, parse(name, compiled->text));
    set.pages_.emplace(name, std::move(compiled));
  }
  return set;
}

bool TemplateSet::has(std::string_view name) const { return pages_.contains(name); }

Result<std::string> TemplateSet::render(std::string_view name, const View& view) const {
  auto it = pages_.find(name);
  if (it == pages_.end()) return fail(Error(fmt::format("template: no template \"{}\" in \"{}\"", name, kSetName)));
  Compiled& page = *it->second;
  std::string out;
  std::string failure;
  try {
    page.parsed->render(view.data(), [&out](const std::string& piece) { out += piece; });
    if (!page.parsed->is_valid()) failure = page.parsed->error_message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return out;
  // The engine keeps a render's error in the parsed template: parse it afresh
  // for the next render.
  if (auto again = parse(name, page.text)) page.parsed = std::move(*again);
  return fail(Error(fmt::format("template: {}: {}", name, failure)));
}

// The first call loads the set and later calls share that result, a failure included: it is not
// tried again. The pointer refers to the static set, so callers must not delete it.
Result<const TemplateSet*> defaultTemplates() {
  static const Result<TemplateSet> set = TemplateSet::load(staticFiles(), "templates");
  if (!set) return fail(set.error());
  return &*set;
}

}  // namespace qrytide::dashboard
