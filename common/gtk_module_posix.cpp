#include "common/gtk_module_posix.h"

#include <dlfcn.h>

#include <string>

#include "common/process.h"
#include "common/text.h"

namespace {

// Owns a dlopen handle.
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path)
      // RTLD_NODELETE: GLib keeps GTK's types registered and its threads running until the
      // process ends, so GTK's code must stay mapped after this handle is closed at exit.
      : m_handle(path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~SharedLibrary() {
    if (m_handle) dlclose(m_handle);
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  void* Symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

 private:
  void* const m_handle;
};

// Absolute path of the module beside the running program; empty when that folder is unknown.
std::string ModulePath() {
  const std::string folder = ToNarrow(GetModuleFolder());
  if (folder.empty() || folder.front() != '/') return {};
  return folder + (folder.back() == '/' ? "" : "/") + kGtkModuleFile;
}

const GtkModuleTable* Resolve(const SharedLibrary& library) {
  const auto entry = reinterpret_cast<GtkModuleEntry>(library.Symbol(kGtkModuleEntry));
  if (!entry) return nullptr;
  const GtkModuleTable* table = entry();
  return table && table->version == kGtkModuleVersion ? table : nullptr;
}

}  // namespace

const GtkModuleTable* LoadGtkModule() {
  // Initialised once, thread-safe, by the first caller; the library is destroyed after the table.
  static const SharedLibrary library(ModulePath());
  static const GtkModuleTable* const table = Resolve(library);
  return table;
}
