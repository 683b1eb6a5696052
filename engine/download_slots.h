#pragma once
// The download slots of a run: each is a temporary file with its record, used by one file's
// download at a time. A slot may hold the partial file of an earlier transfer, kept for the file
// it is the start of.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "engine/listed_dir.h"
#include "engine/partial_record.h"

class DownloadSlots {
 public:
  // A slot taken for one file; `kept` is the slot's partial file of that file, if any.
  struct Lease {
    int slot = -1;
    std::optional<PartialRecord> kept;
  };

  // A free slot for the file, the one holding its kept partial if any; nothing when none is free.
  std::optional<Lease> Acquire(const std::string& name, const std::string& md5);
  void Release(int slot);
  // After the listing: each kept partial whose record names a listed file with the same digest is
  // kept for it; every other one is removed with its record.
  void AdoptPartials(const RunListing& listing);
  // A new run: no slot is busy or holds anything.
  void Reset();

  // The files of the partial downloads an earlier run kept with their records; they stay until
  // the listing tells whether they are still wanted.
  static std::vector<std::wstring> KeptFiles();
  // Removes every slot's temporary file and record.
  static void RemoveAll();

 private:
  struct Slot {
    bool busy = false;
    std::optional<PartialRecord> kept;  // a partial of an earlier transfer waiting for its file
  };
  std::mutex m_mutex;  // guards m_slots
  std::array<Slot, names::kDownloadSlots> m_slots;
};

// Holds a slot for one file's download and gives it back at its end, however that ends.
class SlotHold {
 public:
  SlotHold(DownloadSlots& slots, int slot) : m_slots(slots), m_slot(slot) {}
  ~SlotHold() { m_slots.Release(m_slot); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  int Slot() const { return m_slot; }

 private:
  DownloadSlots& m_slots;
  const int m_slot;
};
