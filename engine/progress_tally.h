#pragma once
// The byte side of a run's progress: the bytes of file bodies received, the sum of the sizes known
// so far of the files the run fetches, and what each download slot has been credited. Not locked
// itself: its owner holds the lock that guards the progress fields.
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "common/names.h"
#include "protocol/name_set.h"

class ProgressTally {
 public:
  // Adds `size` to the total once per name; true when the name is in the total (now or already).
  // A negative size is not known and adds nothing.
  bool CountSize(const std::string& name, std::int64_t size);
  // A name in the total, counted at `counted`, counts `size` from now on.
  void Recount(const std::string& name, std::int64_t counted, std::int64_t size);
  // A slot starts a file: nothing of it is credited yet.
  void StartSlot(int slot) { m_credited[slot] = 0; }
  // The slot's file reached `position`: a file started again counts only the bytes past what it
  // had reached.
  void Credit(int slot, std::int64_t position);
  std::int64_t Credited(int slot) const { return m_credited[slot]; }
  // The run fetches only the files named by `sized` from now on, whose bytes so far are the total.
  void Restrict(std::set<std::string> sized);

  std::int64_t BytesDone() const { return m_bytesDone; }
  std::int64_t BytesTotal() const { return m_bytesTotal; }
  // True once the sizes of `files` files are in the total.
  bool Covers(std::int32_t files) const { return files > 0 && static_cast<std::int32_t>(m_sized.Size()) >= files; }

 private:
  std::int64_t m_bytesDone = 0;
  std::int64_t m_bytesTotal = 0;
  NameSet m_sized;  // names whose size is in m_bytesTotal; a first install may count 100,000
  std::array<std::int64_t, names::kDownloadSlots> m_credited{};  // bytes of each slot's file in m_bytesDone
};
