#include <windows.h>

#include "common/handle_win32.h"
#include "engine/digest_record.h"

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path, std::string_view bytes) {
  // A leftover of a killed run goes first; CREATE_NEW then refuses anything that stands at the
  // name, a reparse point included, so nothing is written through a link.
  DeleteFileW(temp.c_str());
  UniqueHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  bool written = true;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (written && left > 0) {
    const DWORD piece = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    DWORD count = 0;
    written = WriteFile(file.Get(), data, piece, &count, nullptr) && count == piece;
    data += count;
    left -= count;
  }
  written = written && FlushFileBuffers(file.Get());
  if (!file.Reset() || !written ||
      !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}
