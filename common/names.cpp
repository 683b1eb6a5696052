/*
 * Widens the protocol's names that are made at run time (the leftovers and each download slot's
 * temporary and record files) for the wide file functions, one byte per character.
 */
#include "common/names.h"

namespace names {

namespace {

// The names are ASCII: each byte is its character.
std::wstring Widen(std::string_view name) { return std::wstring(name.begin(), name.end()); }

}  // namespace

// Built anew on each call from the protocol's list for kBuildPlatform.
std::vector<std::wstring> LeftoverNames() {
  std::vector<std::wstring> leftovers;
  for (const std::string& name : clientfiles::LeftoverNames(kBuildPlatform)) leftovers.push_back(Widen(name));
  return leftovers;
}

std::wstring TempFileName(int slot) { return Widen(clientfiles::TempFileName(slot)); }

std::wstring PartRecordName(int slot) { return Widen(clientfiles::PartRecordName(slot)); }

std::wstring PartRecordFreshName(int slot) { return Widen(clientfiles::PartRecordFreshName(slot)); }

}  // namespace names
