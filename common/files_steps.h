#pragma once
// The single platform steps behind the shared file operations of files.cpp; files_posix.cpp and
// files_win32.cpp give them.
#include <string>

#include "common/files.h"

bool IsPathSeparator(wchar_t c);
// Creates one folder; true when it was made or a folder (or a link to one) is already there.
bool CreateFolderOnce(const std::wstring& path);
// True when the file can be opened exclusively right now and nothing else uses it.
bool IsFileFreeNow(const std::wstring& path);
// Records a fault of a known kind for this thread.
void SetFileFault(FileFaultKind kind, const std::wstring& path, const std::wstring& reason);
