#pragma once
// The installer script that makensis turns into a game's Setup.exe: a per-user install into a new
// folder named for the game, a Start-menu shortcut, and an uninstaller that removes what the
// installer and the Updater placed and leaves the player's own files. Every value from the tree
// reaches the script only through NsisString.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `value` as a double-quoted NSIS string ($ doubled; quote, CR, LF and tab as $\ escapes; '{' as
// ${U+7B}, so no define is expanded);
// nothing when it holds another control character or is not UTF-8.
std::optional<std::string> NsisString(std::string_view value);

// A name Windows accepts for the game's folder and shortcut: characters Win32 refuses become '_',
// trailing dots and spaces go, and a device name (CON, NUL, COM1 ...) gets a '_' appended.
std::string WindowsFolderName(std::string_view game);

struct InstallerSpec {
  std::string game;                       // the name shown to the player
  bool win64 = false;                     // a 64-bit installer, for machines without 32-bit support
  // Where makensis writes Setup.exe, and the folder holding the files below, on this machine. It
  // reads both without escapes: plain paths relative to the folder it runs in.
  std::string outFile;
  std::string sourceFolder;
  std::vector<std::string> files;         // plain names, installed as they are named
  std::string program;                    // the one of `files` the shortcut and the finish page run
  std::vector<std::string> workingFiles;  // the Updater's own files, removed by the uninstaller
  std::string digestRecord;               // the Updater's record naming the game files it placed
};

// The whole script, UTF-8 with its byte order mark; nothing with `error` set when a value cannot
// be written into it.
std::optional<std::string> WriteNsisScript(const InstallerSpec& spec, std::string& error);
