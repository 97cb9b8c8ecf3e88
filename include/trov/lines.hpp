// Splitting text into lines the way line-oriented tool output is read.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace trov {

// The lines of a text: every LF ends a line and is dropped together with one
// CR just before it; a last piece without LF is a line only when not empty and
// keeps a trailing CR. Lines are views into the text.
class Lines {
 public:
  // Walks the lines in order.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    iterator() noexcept = default;
    reference operator*() const noexcept { return line_; }
    pointer operator->() const noexcept { return &line_; }
    iterator& operator++() noexcept {
      advance();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      advance();
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.done_ == b.done_ && (a.done_ || a.next_ == b.next_);
    }

   private:
    friend class Lines;
    explicit iterator(std::string_view text) noexcept : rest_(text) { advance(); }
    void advance() noexcept;

    std::string_view rest_;
    std::string_view line_;
    const char* next_ = nullptr;
    bool done_ = true;
  };

  explicit Lines(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] iterator begin() const noexcept { return iterator(text_); }
  [[nodiscard]] iterator end() const noexcept { return {}; }

 private:
  std::string_view text_;
};

}  // namespace trov
