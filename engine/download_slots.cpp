/*
 * Leases a fixed set of download slots to concurrent fetches under one mutex, and tracks for each
 * slot a partial download kept from an earlier transfer. AdoptPartials loads those records after
 * the listing; Acquire prefers the slot holding the requested file's partial, then an empty free
 * slot, and only then evicts another file's partial.
 */
#include "engine/download_slots.h"

#include "common/files.h"
#include "common/run_log.h"
#include "common/text.h"
#include "common/ascii_case.h"

std::optional<DownloadSlots::Lease> DownloadSlots::Acquire(const std::string& name, const std::string& md5) {
  std::lock_guard guard(m_mutex);
  Lease lease;
  int free = -1;
  int spare = -1;  // free, but holding another file's partial
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    Slot& entry = m_slots[slot];
    if (entry.busy) continue;
    if (entry.kept && entry.kept->name == name &&
        EqualsIgnoringAsciiCase(std::string_view(entry.kept->md5), std::string_view(md5))) {
      // The name must match exactly and the digest ignoring ASCII case; the partial moves into the
      // lease, so the slot no longer keeps it.
      lease.kept = std::move(entry.kept);
      entry.kept.reset();
      free = slot;
      break;
    }
    if (!entry.kept && free < 0) free = slot;
    if (entry.kept && spare < 0) spare = slot;
  }
  // Example: with slot 0 busy, slot 1 keeping another file's partial and slot 2 empty, slot 2 is
  // leased; with slot 2 busy too, slot 1's partial is removed and slot 1 is leased.
  if (free < 0 && spare >= 0) {
    // Every free slot holds a partial of a file still to come: one of them gives way.
    m_slots[spare].kept.reset();
    RemovePartial(spare);
    free = spare;
  }
  if (free < 0) return std::nullopt;
  m_slots[free].busy = true;
  lease.slot = free;
  return lease;
}

void DownloadSlots::Release(int slot) {
  std::lock_guard guard(m_mutex);
  m_slots[slot].busy = false;
}

void DownloadSlots::AdoptPartials(const RunListing& listing) {
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    std::optional<PartialRecord> record = LoadPartialRecord(slot);
    bool listed = false;
    if (record) {
      for (const auto& dir : listing) {
        const Md5Value* found = dir->files.Find(record->name);
        if (!found || !found->Matches(record->md5)) continue;
        // A partial longer than the whole file is not the start of it.
        const std::optional<ExtendedFileFields> extended = dir->ExtendedOf(record->name);
        // The first folder listing the name with that digest decides; without a listed size, any
        // length passes.
        listed = !extended || record->bytes <= extended->size;
        break;
      }
    }
    if (!listed) {
      if (record) LogStep("partial download removed: " + record->name + " is not listed so any more");
      RemovePartial(slot);
      continue;
    }
    DeleteFileOnce(names::PartRecordFreshName(slot));
    std::lock_guard guard(m_mutex);
    m_slots[slot].kept = std::move(record);
  }
}

void DownloadSlots::Reset() {
  std::lock_guard guard(m_mutex);
  m_slots = {};
}

std::vector<std::wstring> DownloadSlots::KeptFiles() {
  std::vector<std::wstring> kept;
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    if (!FileExists(names::PartRecordName(slot))) continue;
    kept.push_back(names::TempFileName(slot));
    kept.push_back(names::PartRecordName(slot));
  }
  return kept;
}

void DownloadSlots::RemoveAll() {
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) RemovePartial(slot);
}
