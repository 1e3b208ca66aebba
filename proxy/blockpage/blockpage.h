// The block page: its embedded template (an asset store holding the page as
// a gzip stream made at build time), the user properties it shows, and the
// rendered page that every 403 answer carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "control/codec/texts.h"
#include "platform/error.h"
#include "platform/published.h"
#include "proxy/blockpage/html_template.h"

namespace blockpage {

// File information of an embedded asset. The accessors answer like those of
// a file on disk: a regular file, with no system-specific data.
struct bindataFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits, e.g. 0644
  // Seconds and nanoseconds since the Unix epoch; shown in local time.
  std::chrono::system_clock::time_point modTime;

  const std::string& Name() const noexcept { return name; }
  std::int64_t Size() const noexcept { return size; }
  std::uint32_t Mode() const noexcept { return mode; }
  std::chrono::system_clock::time_point ModTime() const noexcept { return modTime; }
  bool IsDir() const noexcept { return false; }
  std::nullptr_t Sys() const noexcept { return nullptr; }
};

// An asset as its producer hands it out: the inflated content and its file
// information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

// Makes an asset anew on each call.
using AssetProducer = platform::Result<asset> (*)();

// A node of the tree of asset names: a producer (none for a directory) and
// the children by name.
struct bintree {
  AssetProducer producer = nullptr;
  std::map<std::string, bintree> children;
};

// The asset table (name to producer) and the name tree. Its one entry is
// "blockpage.html".
const std::map<std::string, AssetProducer>& assetTable();
const bintree& assetTree();

// The inflated content of the named asset. Backslashes in `name` count as
// slashes. Errors: "Asset <name> not found", "Asset <name> can't read by
// error: <producer's error>", both with the name as passed in.
platform::Result<std::string> Asset(std::string_view name);

// What an embedded asset may inflate to. The page is about 14 KiB; the
// stream is built with the program, but a broken build must not make start-up
// hold whatever it inflates to.
inline constexpr std::size_t kMaxAssetBytes = 1 << 20;

// Inflates a gzip stream (one or more members) into at most `limit` bytes.
// `name` serves the error text only: "Read \"<name>\": <reader's error>".
platform::Result<std::string> bindataRead(std::string_view data, std::string_view name,
                                          std::size_t limit = kMaxAssetBytes);

// The page template, inflated from the stored stream.
platform::Result<std::string> blockpageHtmlBytes();

// The producer of "blockpage.html": the page template with its file
// information.
platform::Result<asset> blockpageHtml();

// What the user properties may hold, keys and values together. The page
// shows four of them; a caller that sends more is kept from making the
// process hold all it sends (keys are never removed).
inline constexpr std::size_t kMaxPropertyKeys = 256;
inline constexpr std::size_t kMaxPropertyBytes = 64 * 1024;

// The block page of one proxy: its template (the text of "blockpage.html",
// parsed once), the user properties and the rendered page that every 403
// answer carries. Start-up makes one and hands it by reference to the
// engine's hooks and the control service, which must not outlive it. The
// rendered page is read without a lock; renderings, property changes and
// the template are guarded by one mutex, which no code holds together with
// another lock.
class Blockpage {
 public:
  // Loads the template ("blockpage.html") and parses it once; the page is
  // the raw template text and the user properties the four keys with empty
  // values until the first rendering. Fails when the embedded page does not
  // inflate or does not parse as a template: the program must not start
  // with a page it cannot render.
  static platform::Result<std::unique_ptr<Blockpage>> load();

  Blockpage(const Blockpage&) = delete;
  Blockpage& operator=(const Blockpage&) = delete;

  // The current rendered page; a whole text, old or new, never a half one.
  // Takes no lock, so request handling may call it freely.
  std::shared_ptr<const std::string> currentBlockpage() const;

  // Adds or overwrites the given properties in order (a key given twice
  // keeps its later value; no key is ever removed), then renders the page
  // over them and stores it, all under one lock: the page stored last is
  // always made from the properties as they were last changed. Fails, and
  // changes nothing, when the properties would then hold more than
  // kMaxPropertyKeys keys or more than kMaxPropertyBytes bytes of keys and
  // values.
  platform::Error updateUserProperties(const control::TextMap& properties);
  platform::Error updateUserProperties(const std::map<std::string, std::string>& properties);

  // A copy of userProperties.
  std::map<std::string, std::string> userPropertiesSnapshot() const;

  // Renders the template over userProperties and stores the result as the
  // page. Renderings run one at a time, so the page stored last is made from
  // the properties as they were last changed. The template was checked when
  // it was loaded, so rendering cannot fail.
  void regenerateBlockpage();

 private:
  Blockpage();
  // With mutex_ held through the store.
  void renderLocked();

  mutable std::mutex mutex_;
  std::string blockpageData_;            // guarded by mutex_
  HtmlTemplate blockpageTemplate_;       // guarded by mutex_
  std::map<std::string, std::string> userProperties_;  // guarded by mutex_
  platform::Published<std::string> blockpage_;         // stored under mutex_
};

}  // namespace blockpage
