#include "engine/name_rules.h"

// A backslash is a separator and a colon starts a drive or an alternate data stream.
bool IsPlatformSafeName(std::string_view name) {
  return name.find('\\') == std::string_view::npos && name.find(':') == std::string_view::npos;
}
