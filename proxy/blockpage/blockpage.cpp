// The block page's asset store (inflating the embedded gzip stream), and
// one proxy's page: its template, user properties and rendering.
#include "proxy/blockpage/blockpage.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>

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

platform::Error readError(std::string_view name, std::string_view reason) {
  return platform::Error("Read " + platform::quote(name) + ": " + std::string(reason));
}

// Inflates gzip members one after another until the input ends. Returns the
// reader's error text, empty on success.
std::string inflateGzip(std::string_view data, std::string& out) {
  if (data.empty()) return "EOF";
  z_stream stream{};
  gz_header header{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "gzip: cannot start the reader";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  inflateGetHeader(&stream, &header);

  std::string error;
  unsigned char chunk[16384];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    int result = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream.avail_out);
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows.
      inflateReset(&stream);
      header = gz_header{};
      inflateGetHeader(&stream, &header);
      continue;
    }
    if (result == Z_OK) continue;
    if (result == Z_BUF_ERROR && stream.avail_in == 0) {
      error = "unexpected EOF";
    } else if (result == Z_DATA_ERROR && header.done != 1) {
      error = "gzip: invalid header";
    } else {
      error = std::string("gzip: ") + (stream.msg ? stream.msg : "corrupt input");
    }
    break;
  }
  inflateEnd(&stream);
  return error;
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

platform::Error Asset(std::string_view name, std::string& out) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto found = assetTable().find(canonical);
  if (found == assetTable().end()) return platform::Error("Asset " + std::string(name) + " not found");
  asset a;
  if (platform::Error err = found->second(a)) {
    return platform::Error("Asset " + std::string(name) + " can't read by error: " + err.message());
  }
  out = std::move(a.bytes);
  return {};
}

platform::Error bindataRead(std::string_view data, std::string_view name, std::string& out) {
  std::string buffer;
  std::string error = inflateGzip(data, buffer);
  if (!error.empty()) return readError(name, error);
  out = std::move(buffer);
  return {};
}

platform::Error blockpageHtmlBytes(std::string& out) {
  std::string_view stored(reinterpret_cast<const char*>(embedded::blockpageHtml), embedded::blockpageHtmlSize);
  return bindataRead(stored, blockpageName, out);
}

platform::Error blockpageHtml(asset& out) {
  std::string bytes;
  if (platform::Error err = blockpageHtmlBytes(bytes)) return err;
  out.bytes = std::move(bytes);
  out.info = bindataFileInfo{std::string(blockpageName), embedded::blockpageHtmlInflatedSize, 0644,
                             std::chrono::system_clock::time_point(blockpageModTime)};
  return {};
}

Blockpage::Blockpage() : blockpageTemplate_("blockpageTemplate"), blockpage_(std::make_shared<const std::string>()) {}

platform::Result<std::unique_ptr<Blockpage>> Blockpage::load() {
  std::string data;
  if (platform::Error err = Asset(blockpageName, data)) return err;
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
