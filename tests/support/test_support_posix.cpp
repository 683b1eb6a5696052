#include <cstdlib>

#include "tests/support/test_support.h"

namespace testsupport {

std::string ExecutableName(const std::string& program) { return program; }

// A crash is a signal here, which ends the whole process and shows in its exit status.
void EndProcessOnCrash() {}

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

}  // namespace testsupport
