// ProcessProbe: a small program the tests start to see what a started program receives.
// Everything it does is chosen by environment variables, so its command line stays exactly what
// its starter gave it:
//   KESTRUNE_PROBE_RECORD  file to write: pid, argc, each argument, the argument text, the working
//                          folder and GetModuleFolder(); "ended" is appended just before exit
//   KESTRUNE_PROBE_LOCK    file to hold open exclusively (Linux: flock) while running
//   KESTRUNE_PROBE_READY   file created once the record is written and the lock is held
//   KESTRUNE_PROBE_HOLD_MS stay running this long, or until KESTRUNE_PROBE_STOP exists
//   KESTRUNE_PROBE_EXIT    exit code (default 0)
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

const char* Env(const char* name) { return std::getenv(name); }

// Writes beside the target and renames, so a reader never sees half a file.
void WriteWhole(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
}

}  // namespace

int main(int argc, char** argv) {
  InputFile locked;
  if (const char* lock = Env("KESTRUNE_PROBE_LOCK")) {
    if (!locked.OpenExclusive(ToWide(lock))) return 101;
  }
  if (const char* record = Env("KESTRUNE_PROBE_RECORD")) {
    std::error_code error;
    std::string text = "pid=" + std::to_string(getpid()) + "\nargc=" + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) text += "arg" + std::to_string(i) + "=" + argv[i] + "\n";
    text += "args=" + ToNarrow(GetArgumentText(argc, argv)) + "\n";
    text += "cwd=" + ToNarrow(fs::current_path(error).wstring()) + "\n";
    text += "folder=" + ToNarrow(GetModuleFolder()) + "\n";
    WriteWhole(record, text);
  }
  if (const char* ready = Env("KESTRUNE_PROBE_READY")) WriteWhole(ready, "ready\n");
  if (const char* hold = Env("KESTRUNE_PROBE_HOLD_MS")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(hold));
    const char* stop = Env("KESTRUNE_PROBE_STOP");
    std::error_code error;
    while (std::chrono::steady_clock::now() < until && !(stop && fs::exists(stop, error)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  locked.Close();
  if (const char* record = Env("KESTRUNE_PROBE_RECORD")) {
    std::ofstream(record, std::ios::binary | std::ios::app) << "ended\n";
  }
  const char* code = Env("KESTRUNE_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}
