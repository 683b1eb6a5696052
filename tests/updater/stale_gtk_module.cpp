// A GTK module from another build: the right entry, a table of another version whose functions
// must never be called.
#include "common/gtk_module_posix.h"

namespace {
constexpr GtkModuleTable kTable = {kGtkModuleVersion + 1, nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) const GtkModuleTable* kestrune_gtk_module() {
  return &kTable;
}
