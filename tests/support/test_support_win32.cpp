#include <windows.h>

#include <cstdlib>

#include "tests/support/test_support.h"

namespace testsupport {

std::string ExecutableName(const std::string& program) { return program + ".exe"; }

namespace {
LONG WINAPI EndWithCrashCode(EXCEPTION_POINTERS* crash) {
  TerminateProcess(GetCurrentProcess(), crash->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

void EndProcessOnCrash() { SetUnhandledExceptionFilter(&EndWithCrashCode); }

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // Both copies: the C runtime's (getenv) and the process's (what started programs inherit).
  const std::string assignment = name + "=" + value.value_or("");
  _putenv(assignment.c_str());
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace testsupport
