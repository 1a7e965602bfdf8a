#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The paths of one read, in order, held in one text with the end of each: one allocation
// for all of them rather than one per path, so a list of 200,000 costs its text and 8 bytes
// a path, and freeing it gives the memory back at once. Move-only in practice (copyable, but
// nothing copies it); not thread-safe.
class PathList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const PathList* list, std::size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const PathList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  // Room for `bytes` of text and `count` paths. Untouched room costs address space only.
  void reserve(std::size_t bytes, std::size_t count) {
    text_.reserve(bytes);
    ends_.reserve(count);
  }

  // Appends the lossy UTF-8 text of `bytes` as the next path. Never throws beyond allocation
  // failure.
  void push_back_lossy(std::string_view bytes);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  friend bool operator==(const PathList& a, const PathList& b) {
    return a.text_ == b.text_ && a.ends_ == b.ends_;
  }
  friend bool operator==(const PathList& list, const std::vector<std::string>& paths) {
    if (list.size() != paths.size()) return false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (list[i] != paths[i]) return false;
    }
    return true;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

}  // namespace ostrel
