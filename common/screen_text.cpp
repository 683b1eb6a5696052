#include "common/screen_text.h"

#include <algorithm>
#include <cstdint>

namespace {

bool IsControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::wstring CleanForScreen(std::wstring_view text, bool keepLineBreaks) {
  std::wstring clean(text);
  for (wchar_t& c : clean)
    if (IsControl(static_cast<std::uint32_t>(c)) && !(keepLineBreaks && c == L'\n')) c = L'?';
  return clean;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      c &= 0xFFFF;
      // A surrogate pair is one character; a lone surrogate is none (AppendUtf8 replaces it).
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    AppendUtf8(out, c);
  }
  return out;
}

namespace {

// A cut at `at` must not split a UTF-16 surrogate pair: it moves before the pair.
std::size_t CutBefore(const std::wstring& text, std::size_t at) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (at > 0 && at < text.size()) {
      const auto c = static_cast<std::uint32_t>(text[at]) & 0xFFFF;
      if (c >= 0xDC00 && c <= 0xDFFF) --at;
    }
  }
  return at;
}

// `keep` characters of `name`: its start, an ellipsis and its end, which holds the extension
// where there is room for it.
std::wstring KeepEnds(const std::wstring& name, std::size_t keep) {
  const std::size_t dot = name.rfind(L'.');
  const std::size_t extension = dot == std::wstring::npos || dot == 0 ? 0 : name.size() - dot;
  std::size_t tail = std::max(keep / 3, extension);
  if (tail >= keep) tail = keep / 2;
  const std::size_t head = CutBefore(name, keep - tail);
  const std::size_t from = name.size() - tail;
  return name.substr(0, head) + L"\u2026" + name.substr(from + (CutBefore(name, from) != from ? 1 : 0));
}

}  // namespace

std::wstring ShortenName(const std::wstring& name, const std::function<bool(const std::wstring&)>& fits) {
  if (fits(name)) return name;
  const std::size_t slash = name.find_last_of(L"/\\");
  if (slash != std::wstring::npos && slash > 0) {
    // The whole last name after as much of the path's start as fits.
    const std::wstring last = name.substr(slash);
    for (std::size_t kept = slash; kept-- > 0;) {
      const std::wstring candidate = name.substr(0, CutBefore(name, kept)) + L"\u2026" + last;
      if (fits(candidate)) return candidate;
    }
  }
  const std::wstring last = slash == std::wstring::npos ? name : name.substr(slash + 1);
  if (fits(last)) return last;
  for (std::size_t kept = last.size(); kept-- > 1;) {
    const std::wstring candidate = KeepEnds(last, kept);
    if (fits(candidate)) return candidate;
  }
  return L"\u2026";
}
