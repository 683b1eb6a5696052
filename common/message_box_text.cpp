#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/message_box_backends_posix.h"
#include "common/names.h"
#include "common/text.h"

void ShowTextMessageBox(const std::wstring& text, MessageIcon) {
  // Narrow text, not UTF-8: a file name in the message shows as the bytes it has on the disk.
  const std::string line = ToNarrow(names::kCaption) + ": " + ToNarrow(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!isatty(STDIN_FILENO)) return;
  // A player at a terminal closes the message with Enter (raw or cooked mode alike).
  for (;;) {
    char c;
    const ssize_t count = ::read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || c == '\n' || c == '\r') break;
  }
}
