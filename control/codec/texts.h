// Lists of text and maps from text to text kept compactly (codec layer): all
// their texts in one block of memory, each as its length (written as the
// value stream writes an unsigned integer) followed by its bytes. Decoded,
// such a list holds no more than its bytes on the wire, where a
// std::vector<std::string> holds a string object of 32 bytes and more per
// entry, an empty one included. On the wire they are the stream's list of
// text and map from text to text, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/types/types.h"

namespace control {

// Texts one after another in one block.
class TextBlock {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return {at_ + lengthSize_, length_}; }
    Iterator& operator++() {
      at_ += lengthSize_ + length_;
      load();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class TextBlock;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { load(); }
    void load();
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::size_t lengthSize_ = 0, length_ = 0;
  };

  // The texts, in order.
  Iterator begin() const { return {block_.data(), block_.data() + block_.size()}; }
  Iterator end() const { return {block_.data() + block_.size(), block_.data() + block_.size()}; }
  std::size_t texts() const { return count_; }

  void append(std::string_view text);
  void clear() {
    block_.clear();
    count_ = 0;
  }
  // The bytes the block takes: the texts and their lengths.
  std::size_t blockSize() const { return block_.size(); }

  // The same texts in the same order (lengths are always written in their
  // shortest form, so equal texts make equal blocks).
  bool operator==(const TextBlock&) const = default;

 protected:
  friend class TextsType;
  std::string block_;
  std::size_t count_ = 0;
};

// A list of text.
class TextList : public TextBlock {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::string_view> entries);
  TextList(const std::vector<std::string>& entries);  // NOLINT: a list of text either way

  std::size_t size() const { return texts(); }
  bool empty() const { return texts() == 0; }
  void push_back(std::string_view entry) { append(entry); }
  std::vector<std::string> toVector() const;

  bool operator==(const TextList&) const = default;

  static const Type& controlType();
};

// A map from text to text: its pairs in the order they came, a key met
// twice included (whoever applies the pairs in order keeps the later value).
class TextMap {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, std::string_view>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    Iterator() = default;
    value_type operator*() const {
      TextBlock::Iterator value = at_;
      ++value;
      return {*at_, *value};
    }
    Iterator& operator++() {
      ++at_;
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class TextMap;
    explicit Iterator(TextBlock::Iterator at) : at_(at) {}
    TextBlock::Iterator at_;
  };

  TextMap() = default;

  Iterator begin() const { return Iterator(texts_.begin()); }
  Iterator end() const { return Iterator(texts_.end()); }
  std::size_t size() const { return texts_.texts() / 2; }
  bool empty() const { return texts_.texts() == 0; }
  void insert(std::string_view key, std::string_view value) {
    texts_.append(key);
    texts_.append(value);
  }
  std::size_t blockSize() const { return texts_.blockSize(); }

  bool operator==(const TextMap&) const = default;

  static const Type& controlType();

 private:
  friend class TextsType;
  TextBlock texts_;  // key, value, key, value, ...
};

}  // namespace control
