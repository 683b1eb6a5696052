#include "common/program_info.h"

InfoRequest FindInfoRequest(const std::vector<std::wstring>& arguments) {
  if (arguments.size() != 1) return InfoRequest::None;
  if (arguments[0] == L"--help") return InfoRequest::Help;
  if (arguments[0] == L"--version") return InfoRequest::Version;
  return InfoRequest::None;
}

std::wstring InfoText(InfoRequest request, const std::wstring& program, const std::wstring& usage) {
  if (request == InfoRequest::Version) return program + L" " KESTRUNE_VERSION L"\n";
  return usage + L"\n" + kEnvironmentHelp;
}
