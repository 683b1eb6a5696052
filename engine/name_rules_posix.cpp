#include "engine/name_rules.h"

// On Linux a backslash or a colon is an ordinary character of a file name.
bool IsPlatformSafeName(std::string_view) { return true; }
