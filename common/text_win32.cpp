#include "common/text.h"

#include <windows.h>

#include <climits>

// The system's 8-bit text is the ANSI code page.

std::wstring ToWide(std::string_view narrow) {
  if (narrow.empty() || narrow.size() > INT_MAX) return {};
  const int length = static_cast<int>(narrow.size());
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow.data(), length, wide.data(), needed);
  return wide;
}

std::string ToNarrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int length = static_cast<int>(wide.size());
  const int needed =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}
