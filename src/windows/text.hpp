// Text at the Windows boundary: the system's strings are UTF-16, the
// library's are UTF-8. A system string may hold an unpaired surrogate (names
// and environment values are not checked), so the library carries it as
// WTF-8: UTF-8 extended by the three-byte forms of surrogates, which makes
// the conversion lossless both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov::platform {

// UTF-16 as WTF-8; never fails. A surrogate pair becomes one four-byte
// sequence, an unpaired surrogate its own three bytes.
[[nodiscard]] std::string from_wide(std::wstring_view text);

// WTF-8 as UTF-16, or nullopt when `text` is not WTF-8 (ill-formed UTF-8,
// or a surrogate pair spelt as two three-byte sequences, which no UTF-16
// string turns into).
[[nodiscard]] std::optional<std::wstring> try_wide(std::string_view text);

// As try_wide; throws std::system_error (ERROR_NO_UNICODE_TRANSLATION)
// naming `what` and the text when it is not WTF-8.
[[nodiscard]] std::wstring to_wide(std::string_view text, const std::string& what);

}  // namespace trov::platform
