/*
 * Counts each name's size into the total once, through m_sized. Each slot is credited only for
 * bytes past the highest position it has reported, so a restarted file adds nothing until it
 * passes that point.
 */
#include "engine/progress_tally.h"

#include <utility>

bool ProgressTally::CountSize(const std::string& name, std::int64_t size) {
  if (m_sized.Find(name)) return true;
  if (size < 0) return false;
  m_sized.Insert(name);
  m_bytesTotal += size;
  return true;
}

void ProgressTally::Recount(const std::string& name, std::int64_t counted, std::int64_t size) {
  // Only a name already in the total is adjusted; for example, counted 1000 and size 300 lowers
  // the total by 700.
  if (counted >= 0 && size >= 0 && m_sized.Find(name)) m_bytesTotal += size - counted;
}

void ProgressTally::Credit(int slot, std::int64_t position) {
  std::int64_t& credited = m_credited[slot];
  if (position > credited) {
    m_bytesDone += position - credited;
    credited = position;
  }
}

void ProgressTally::Restrict(std::set<std::string> sized) {
  // The total becomes what is already done, and the names in `sized` then count as already in it,
  // so CountSize adds nothing more for them.
  m_bytesTotal = m_bytesDone;
  m_sized.Clear();
  for (const std::string& name : sized) m_sized.Insert(name);
}
