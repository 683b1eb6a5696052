#include "common/text.h"

#include <windows.h>

#include <climits>

// The programs' 8-bit text is UTF-8: every name they handle comes from a listing form that carries
// UTF-8 (or from Settings.dat, read as UTF-8 where it is valid UTF-8), and UTF-8 holds every name
// a Windows file system can take, where the ANSI code page holds only a few of them.

std::wstring ToWide(std::string_view narrow) {
  if (narrow.empty() || narrow.size() > INT_MAX) return {};
  const int length = static_cast<int>(narrow.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, narrow.data(), length, wide.data(), needed);
  return wide;
}

std::string ToNarrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int length = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}
