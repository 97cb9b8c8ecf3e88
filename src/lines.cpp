#include "trov/lines.hpp"

namespace trov {

void Lines::iterator::advance() noexcept {
  if (rest_.empty()) {
    done_ = true;
    return;
  }
  done_ = false;
  next_ = rest_.data();
  const std::size_t lf = rest_.find('\n');
  if (lf == std::string_view::npos) {
    // The unterminated last piece keeps any CR: only CR LF is a line ending.
    line_ = rest_;
    rest_ = {};
    return;
  }
  line_ = rest_.substr(0, lf);
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
  rest_.remove_prefix(lf + 1);
}

}  // namespace trov
