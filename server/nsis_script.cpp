#include "server/nsis_script.h"

#include <array>
#include <cstdint>

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF):
// makensis reads the script as UTF-8, and anything else would reach the player garbled.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool IsDeviceName(std::string_view name) {
  // Win32 reads these as devices whatever follows a dot.
  const std::string_view stem = name.substr(0, name.find('.'));
  std::string upper;
  for (const char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (upper == device) return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// The uninstaller's reading of the Updater's digest record: each entry line is a digest and five
// numbers, then the file's name after the sixth space, up to the line end. The header and the
// closing line hold fewer spaces and are passed over; a line longer than NSIS's strings is passed
// over whole, so only whole names are ever removed. Names that could leave the
// folder (".." or a drive) or name several files (wildcards) are left alone.
constexpr const char* kRecordFunctions = R"nsis(
Function un.RemoveRecordedFiles
  ClearErrors
  FileOpen $0 $R9 r
  IfErrors record_done
  record_line:
    ClearErrors
    FileRead $0 $1
    IfErrors record_close
    StrCpy $4 $1 1 -1
    StrCmp $4 "$\n" record_whole
    record_skip:
      ClearErrors
      FileRead $0 $1
      IfErrors record_close
      StrCpy $4 $1 1 -1
      StrCmp $4 "$\n" record_line record_skip
    record_whole:
    StrCpy $2 0
    StrCpy $3 0
    record_space:
      StrCpy $4 $1 1 $2
      StrCmp $4 "" record_line
      IntOp $2 $2 + 1
      StrCmp $4 " " 0 record_space
      IntOp $3 $3 + 1
      IntCmp $3 6 0 record_space record_space
    StrCpy $1 $1 "" $2
    record_strip:
      StrCpy $4 $1 1 -1
      StrCmp $4 "$\n" record_cut
      StrCmp $4 "$\r" record_cut
      Goto record_stripped
    record_cut:
      StrCpy $1 $1 -1
      Goto record_strip
    record_stripped:
    StrCmp $1 "" record_line
    StrCpy $4 $1 1
    StrCmp $4 "/" record_line
    StrCmp $4 "\" record_line
    StrCpy $2 0
    record_check:
      StrCpy $4 $1 2 $2
      StrCmp $4 "" record_safe
      StrCmp $4 ".." record_line
      StrCpy $4 $1 1 $2
      StrCmp $4 ":" record_line
      StrCmp $4 "*" record_line
      StrCmp $4 "?" record_line
      IntOp $2 $2 + 1
      Goto record_check
    record_safe:
    ; Delete reads the folder from the last backslash, so every separator becomes one.
    StrCpy $5 ""
    StrCpy $2 0
    record_convert:
      StrCpy $4 $1 1 $2
      StrCmp $4 "" record_converted
      StrCmp $4 "/" 0 +2
      StrCpy $4 "\"
      StrCpy $5 "$5$4"
      IntOp $2 $2 + 1
      Goto record_convert
    record_converted:
    StrCpy $1 $5
    Delete "$INSTDIR\$1"
    ; Then its folders, each only once it is empty.
    record_parent:
      StrLen $2 $1
      record_back:
        IntOp $2 $2 - 1
        IntCmp $2 0 record_line record_line
        StrCpy $4 $1 1 $2
        StrCmp $4 "\" record_up
        Goto record_back
      record_up:
        StrCpy $1 $1 $2
        RMDir "$INSTDIR\$1"
        Goto record_parent
  record_close:
    FileClose $0
  record_done:
FunctionEnd

; $R1 is 1 when the folder $R0 exists and holds anything.
Function FolderHoldsFiles
  StrCpy $R1 0
  IfFileExists "$R0\*.*" 0 holds_done
  FindFirst $R2 $R3 "$R0\*.*"
  holds_next:
    StrCmp $R3 "" holds_close
    StrCmp $R3 "." holds_skip
    StrCmp $R3 ".." holds_skip
    StrCpy $R1 1
    Goto holds_close
  holds_skip:
    FindNext $R2 $R3
    Goto holds_next
  holds_close:
  FindClose $R2
  holds_done:
FunctionEnd

Function DirectoryLeave
  StrCpy $R0 $INSTDIR
  Call FolderHoldsFiles
  StrCmp $R1 1 0 leave_done
  MessageBox MB_ICONEXCLAMATION|MB_OK "$INSTDIR already holds files. Choose a new folder for the game."
  Abort
  leave_done:
FunctionEnd
)nsis";

}  // namespace

std::optional<std::string> NsisString(std::string_view value) {
  if (!IsUtf8(value)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : value) {
    switch (c) {
      case '$': quoted += "$$"; break;
      case '"': quoted += "$\\\""; break;
      case '\r': quoted += "$\\r"; break;
      case '\n': quoted += "$\\n"; break;
      case '\t': quoted += "$\\t"; break;
      // The preprocessor reads "${" as a define even after "$$"; "{" is written as the
      // character define, which it replaces without reading again.
      case '{': quoted += "${U+7B}"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::string WindowsFolderName(std::string_view game) {
  std::string name;
  for (const char c : game) {
    const bool refused = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
                         std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    name += refused ? '_' : c;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "Game";
  if (IsDeviceName(name)) name += '_';
  return name;
}

std::optional<std::string> WriteNsisScript(const InstallerSpec& spec, std::string& error) {
  // Every value from outside goes through here; the first that cannot be written ends the script.
  std::string refused;
  // `prefix` is script text (an NSIS variable such as $INSTDIR\\), written as it is.
  auto quote = [&refused](std::string_view what, std::string_view value, std::string_view prefix = {}) {
    const std::optional<std::string> quoted = NsisString(value);
    if (!quoted) {
      if (refused.empty()) refused = std::string(what);
      return std::string("\"\"");
    }
    return "\"" + std::string(prefix) + quoted->substr(1);
  };
  const std::string folder = WindowsFolderName(spec.game);
  const std::string name = quote("the game's name", spec.game);
  const std::string shortcut = quote("the game's name", folder + ".lnk", "$SMPROGRAMS\\");
  const std::string program = quote("a file name", spec.program, "$INSTDIR\\");
  // Each copy of the game lists itself under the folder it went to, so two copies keep theirs.
  const std::string uninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrune " + folder;

  std::string script = "\xEF\xBB\xBF";  // UTF-8, for makensis
  script += "; Written by update-server bundle.\n";
  script += "Unicode true\n";
  script += spec.win64 ? "Target amd64-unicode\n" : "Target x86-unicode\n";
  script += "SetCompressor /SOLID lzma\n";
  script += "RequestExecutionLevel user\n";
  script += "ManifestSupportedOS all\n";
  script += "Name " + name + "\n";
  script += "BrandingText " + name + "\n";
  script += "OutFile " + quote("the output path", spec.outFile) + "\n";
  // The folder part is what NSIS appends to any folder the player browses to: a new folder.
  script += "InstallDir " + quote("the game's name", folder, "$LOCALAPPDATA\\Programs\\") + "\n";
  script += "ShowInstDetails nevershow\nShowUninstDetails nevershow\n";
  script += "!include MUI2.nsh\n";
  script += "!define MUI_FINISHPAGE_RUN " + program + "\n";
  script += "!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave\n";
  script += "!insertmacro MUI_PAGE_DIRECTORY\n!insertmacro MUI_PAGE_INSTFILES\n!insertmacro MUI_PAGE_FINISH\n";
  script += "!insertmacro MUI_UNPAGE_CONFIRM\n!insertmacro MUI_UNPAGE_INSTFILES\n";
  script += "!insertmacro MUI_LANGUAGE \"English\"\n";
  script += kRecordFunctions;

  script += "\nSection\n  SetShellVarContext current\n";
  // A silent install skips the page's check: never into a folder that holds anything.
  script += "  StrCpy $R0 $INSTDIR\n  Call FolderHoldsFiles\n  StrCmp $R1 1 0 +4\n";
  script += "  MessageBox MB_ICONSTOP|MB_OK \"$INSTDIR already holds files: the game is installed only into a new "
            "folder.\" /SD IDOK\n  SetErrorLevel 2\n  Quit\n";
  script += "  SetOutPath $INSTDIR\n";
  for (const std::string& file : spec.files) {
    script += "  File " + quote("a file name", file, "/oname=") + " " +
              quote("the source folder", spec.sourceFolder + "/" + file) + "\n";
  }
  script += "  WriteUninstaller \"$INSTDIR\\Uninstall.exe\"\n";
  script += "  CreateShortcut " + shortcut + " " + program + "\n";
  script += "  WriteRegStr HKCU " + quote("the game's name", uninstallKey) + " DisplayName " + name + "\n";
  script += "  WriteRegStr HKCU " + quote("the game's name", uninstallKey) +
            " UninstallString \"$\\\"$INSTDIR\\Uninstall.exe$\\\"\"\n";
  script += "  WriteRegStr HKCU " + quote("the game's name", uninstallKey) + " InstallLocation \"$INSTDIR\"\n";
  script += "  WriteRegDWORD HKCU " + quote("the game's name", uninstallKey) + " NoModify 1\n";
  script += "  WriteRegDWORD HKCU " + quote("the game's name", uninstallKey) + " NoRepair 1\n";
  script += "SectionEnd\n";

  script += "\nSection \"Uninstall\"\n  SetShellVarContext current\n";
  script += "  StrCpy $R9 " + quote("a file name", spec.digestRecord, "$INSTDIR\\") + "\n";
  script += "  Call un.RemoveRecordedFiles\n";
  for (const std::string& file : spec.files) script += "  Delete " + quote("a file name", file, "$INSTDIR\\") + "\n";
  for (const std::string& file : spec.workingFiles)
    script += "  Delete " + quote("a file name", file, "$INSTDIR\\") + "\n";
  script += "  Delete \"$INSTDIR\\Uninstall.exe\"\n";
  script += "  Delete " + shortcut + "\n";
  script += "  ReadRegStr $0 HKCU " + quote("the game's name", uninstallKey) + " InstallLocation\n";
  script += "  StrCmp $0 $INSTDIR 0 +2\n";
  script += "  DeleteRegKey HKCU " + quote("the game's name", uninstallKey) + "\n";
  // Whatever the player added (saves) keeps the folder.
  script += "  RMDir $INSTDIR\n";
  script += "SectionEnd\n";

  if (!refused.empty()) {
    error = refused + " holds a control character or is not UTF-8";
    return std::nullopt;
  }
  return script;
}
