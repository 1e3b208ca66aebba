// The compact text containers and their one description each: a list of
// text or a map from text to text whose texts are read into one block.
#include "control/codec/texts.h"

#include <span>

#include "control/bytes/bytes.h"
#include "control/codec/values.h"

namespace control {

namespace {

// The length of a text as the block keeps it: the shortest encoding of an
// unsigned integer.
void putLength(std::string& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char digits[8];
  int n = 0;
  for (; v != 0; v >>= 8) digits[7 - n++] = static_cast<char>(v & 0xFF);
  out.push_back(static_cast<char>(256 - n));
  out.append(digits + 8 - n, static_cast<std::size_t>(n));
}

}  // namespace

void TextBlock::Iterator::load() {
  if (at_ == end_) {
    lengthSize_ = length_ = 0;
    return;
  }
  // The block was written here, or checked whole when it was decoded: every
  // length is complete and in range.
  const auto first = static_cast<std::uint8_t>(*at_);
  const int n = uintLength(first);
  if (n <= 0) {
    lengthSize_ = 1;
    length_ = first;
    return;
  }
  std::uint64_t v = 0;
  for (int i = 1; i <= n; ++i) v = (v << 8) | static_cast<std::uint8_t>(at_[i]);
  lengthSize_ = static_cast<std::size_t>(n) + 1;
  length_ = static_cast<std::size_t>(v);
}

void TextBlock::append(std::string_view text) {
  putLength(block_, text.size());
  block_.append(text);
  ++count_;
}

TextList::TextList(std::initializer_list<std::string_view> entries) {
  for (std::string_view e : entries) append(e);
}

TextList::TextList(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) append(e);
}

std::vector<std::string> TextList::toVector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view e : *this) out.emplace_back(e);
  return out;
}

// The description of TextList (a list of text) and TextMap (a map from text
// to text). Decoding checks the texts of the whole value first and then
// takes them in one piece, so the block is allocated once, at its size.
class TextsType final : public Type {
 public:
  explicit TextsType(Kind kind) : Type(kind) {}

  const Type* elem() const override { return &typeOf<std::string>(); }
  const Type* key() const override { return isMap() ? &typeOf<std::string>() : nullptr; }
  // Each entry takes at least the byte of its length.
  std::size_t elemSize() const override { return 1; }
  std::string describe() const override { return isMap() ? "map from text to text" : "list of text"; }
  bool isZero(const void* v) const override { return !isMap() && block(v).texts() == 0; }

  void encode(ByteWriter& out, const void* v) const override {
    const TextBlock& b = block(v);
    out.putUint(isMap() ? b.texts() / 2 : b.texts());
    out.putBytes(std::span(reinterpret_cast<const std::uint8_t*>(b.block_.data()), b.block_.size()));
  }

  platform::Error decode(DecodeContext& cx, const Plan&, void* v) const override {
    NestingGuard guard(cx);
    if (auto e = guard.take()) return e;
    std::uint64_t n = 0;
    if (auto e = cx.in.readUint(n)) return e;
    if (auto e = cx.checkCount(n, isMap() ? 0 : elemSize(), isMap() ? "map" : "list")) return e;
    // n is no more than the bytes left, so twice it cannot overflow.
    const std::uint64_t texts = isMap() ? 2 * n : n;

    ByteReader probe = cx.in;
    const std::uint8_t* start = probe.position();
    std::size_t size = 0;
    bool shortest = true;  // every length in its shortest form: the bytes are the block
    for (std::uint64_t i = 0; i < texts; ++i) {
      const std::uint8_t* at = probe.position();
      std::string_view text;
      if (auto e = probe.readText(text)) return e;
      const std::size_t lengthBytes = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - at);
      shortest = shortest && lengthBytes == uintSize(text.size());
      size += uintSize(text.size()) + text.size();
    }

    TextBlock& b = block(v);
    b.clear();
    if (shortest) {
      b.block_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(probe.position() - start));
      b.block_.shrink_to_fit();
      b.count_ = static_cast<std::size_t>(texts);
      cx.in = probe;
      return {};
    }
    std::string fresh;
    fresh.reserve(size);
    b.block_.swap(fresh);
    for (std::uint64_t i = 0; i < texts; ++i) {
      std::string_view text;
      if (auto e = cx.in.readText(text)) return e;
      b.append(text);
    }
    return {};
  }

 private:
  bool isMap() const { return kind() == Kind::Map; }
  TextBlock& block(void* v) const {
    return isMap() ? static_cast<TextMap*>(v)->texts_ : *static_cast<TextBlock*>(static_cast<TextList*>(v));
  }
  const TextBlock& block(const void* v) const {
    return isMap() ? static_cast<const TextMap*>(v)->texts_
                   : *static_cast<const TextBlock*>(static_cast<const TextList*>(v));
  }
};

const Type& TextList::controlType() {
  static const TextsType type(Kind::List);
  return type;
}

const Type& TextMap::controlType() {
  static const TextsType type(Kind::Map);
  return type;
}

}  // namespace control
