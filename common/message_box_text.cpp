#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/message_box_backends_posix.h"
#include "common/names.h"
#include "common/screen_text.h"

void ShowTextMessageBox(const std::wstring& text, MessageIcon) {
  // UTF-8 with control characters shown as '?': a name in the message reads as the player's
  // file manager shows it, and cannot send the terminal escape sequences.
  const bool waits = isatty(STDIN_FILENO) == 1;
  std::string line = ToUtf8(names::kCaption) + ": " + ToUtf8(ScreenMessage(text)) + "\n";
  if (waits) line += "Press Enter to continue.";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!waits) return;
  // A player at a terminal closes the message with Enter (raw or cooked mode alike).
  for (;;) {
    char c;
    const ssize_t count = ::read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || c == '\n' || c == '\r') break;
  }
  // Enter's echo ends the line on the terminal; without echo, or in a log, it is ours to end.
  termios mode;
  const bool echoes = tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  if (!echoes || isatty(STDERR_FILENO) != 1) std::fputc('\n', stderr);
  std::fflush(stderr);
}
