// The block page's asset store (inflating the embedded gzip stream), and
// one proxy's page: its template, user properties and rendering.
#include "proxy/blockpage/blockpage.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "http/gzip.h"
#include "platform/console.h"

namespace blockpage::embedded {
// Generated at build time from blockpage.html (see embed_asset.cpp).
extern const unsigned char blockpageHtml[];
extern const std::size_t blockpageHtmlSize;
extern const std::int64_t blockpageHtmlInflatedSize;
}  // namespace blockpage::embedded

namespace blockpage {
namespace {

constexpr std::string_view blockpageName = "blockpage.html";

// 2015-12-14 22:10:25 UTC, the time stamp the page's file information has
// always carried.
constexpr std::chrono::seconds blockpageModTime{1450131025};

// A text is a result by name only: an Error is made from a text too.
platform::Result<std::string> text(std::string s) {
  return platform::Result<std::string>(boost::system::in_place_value, std::move(s));
}

platform::Error readError(std::string_view name, std::string_view reason) {
  return platform::Error("Read " + platform::quote(name) + ": " + std::string(reason));
}

// Inflates gzip members one after another until the input ends, into at
// most `limit` bytes. The error's text is the reader's reason alone.
platform::Result<std::string> inflateMembers(std::string_view data, std::size_t limit) {
  if (data.empty()) return platform::Error("EOF");
  std::optional<http::GzipInflater> inflater;
  try {
    inflater.emplace();
  } catch (const std::bad_alloc&) {
    return platform::Error("gzip: cannot start the reader");
  }
  std::string out;
  char chunk[16384];
  std::size_t at = 0;
  for (;;) {
    auto step = inflater->step(data.data() + at, data.size() - at, chunk, sizeof chunk);
    at += step.consumed;
    if (step.produced > limit - out.size()) {
      return platform::Error("gzip: more than " + std::to_string(limit) + " bytes inflated");
    }
    out.append(chunk, step.produced);
    if (step.failed) return platform::Error(inflater->headerRead() ? "gzip: " + inflater->problem() : "gzip: invalid header");
    if (step.memberEnded) {
      if (at == data.size()) return text(std::move(out));
      inflater->reset();  // another member follows
      continue;
    }
    // All input taken and room left over: the member needs bytes that never come.
    if (at == data.size() && step.produced < sizeof chunk) return platform::Error("unexpected EOF");
  }
}

}  // namespace

const std::map<std::string, AssetProducer>& assetTable() {
  static const std::map<std::string, AssetProducer> table{{std::string(blockpageName), &blockpageHtml}};
  return table;
}

const bintree& assetTree() {
  static const bintree tree{nullptr, {{std::string(blockpageName), bintree{&blockpageHtml, {}}}}};
  return tree;
}

platform::Result<std::string> Asset(std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto found = assetTable().find(canonical);
  if (found == assetTable().end()) return platform::Error("Asset " + std::string(name) + " not found");
  auto made = found->second();
  if (!made) return platform::Error("Asset " + std::string(name) + " can't read by error: " + made.error().message());
  return text(std::move(made->bytes));
}

platform::Result<std::string> bindataRead(std::string_view data, std::string_view name, std::size_t limit) {
  auto inflated = inflateMembers(data, limit);
  if (!inflated) return readError(name, inflated.error().message());
  return inflated;
}

platform::Result<std::string> blockpageHtmlBytes() {
  std::string_view stored(reinterpret_cast<const char*>(embedded::blockpageHtml), embedded::blockpageHtmlSize);
  return bindataRead(stored, blockpageName);
}

platform::Result<asset> blockpageHtml() {
  auto bytes = blockpageHtmlBytes();
  if (!bytes) return std::move(bytes).error();
  return asset{std::move(*bytes), bindataFileInfo{std::string(blockpageName), embedded::blockpageHtmlInflatedSize, 0644,
                                                  std::chrono::system_clock::time_point(blockpageModTime)}};
}

Blockpage::Blockpage() : blockpageTemplate_("blockpageTemplate"), blockpage_(std::make_shared<const std::string>()) {}

platform::Result<std::unique_ptr<Blockpage>> Blockpage::load() {
  auto stored = Asset(blockpageName);
  if (!stored) return std::move(stored).error();
  std::string data = std::move(*stored);
  std::unique_ptr<Blockpage> page(new Blockpage());
  std::lock_guard lock(page->mutex_);
  if (platform::Error err = page->blockpageTemplate_.parse(data)) return err;
  page->blockpage_.store(std::make_shared<const std::string>(data));
  page->blockpageData_ = std::move(data);
  page->userProperties_ = {{"mixpanelToken", ""}, {"userID", ""}, {"deviceID", ""}, {"accountType", ""}};
  return page;
}

std::shared_ptr<const std::string> Blockpage::currentBlockpage() const { return blockpage_.load(); }

// Called with the mutex held through the store: a rendering that started
// later, with newer properties, can never be overwritten by one that started
// earlier.
void Blockpage::renderLocked() {
  blockpage_.store(std::make_shared<const std::string>(blockpageTemplate_.render(userProperties_)));
}

platform::Error Blockpage::updateUserProperties(const control::TextMap& properties) {
  std::lock_guard lock(mutex_);
  // Merged into a copy (a few KiB at most), which replaces the properties
  // only when it is within the bounds.
  std::map<std::string, std::string, std::less<>> merged(userProperties_.begin(), userProperties_.end());
  std::size_t bytes = 0;
  for (const auto& [key, value] : merged) bytes += key.size() + value.size();
  for (const auto& [key, value] : properties) {
    auto it = merged.find(key);
    if (it == merged.end()) {
      // Keys only ever grow, so a call past the bound is known at once.
      if (merged.size() == kMaxPropertyKeys) {
        return platform::Error("user properties: more than " + std::to_string(kMaxPropertyKeys) +
                               " keys; nothing was changed");
      }
      merged.emplace(key, value);
      bytes += key.size() + value.size();
    } else {
      bytes = bytes - it->second.size() + value.size();
      it->second.assign(value);
    }
  }
  if (bytes > kMaxPropertyBytes) {
    return platform::Error("user properties: " + std::to_string(bytes) + " bytes of keys and values, more than " +
                           std::to_string(kMaxPropertyBytes) + "; nothing was changed");
  }
  userProperties_.clear();
  for (auto& [key, value] : merged) userProperties_.emplace(key, std::move(value));
  renderLocked();
  return {};
}

platform::Error Blockpage::updateUserProperties(const std::map<std::string, std::string>& properties) {
  control::TextMap pairs;
  for (const auto& [key, value] : properties) pairs.insert(key, value);
  return updateUserProperties(pairs);
}

std::map<std::string, std::string> Blockpage::userPropertiesSnapshot() const {
  std::lock_guard lock(mutex_);
  return userProperties_;
}

void Blockpage::regenerateBlockpage() {
  std::lock_guard lock(mutex_);
  renderLocked();
}

}  // namespace blockpage
