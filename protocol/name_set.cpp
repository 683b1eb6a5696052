/*
 * Stores NameSet's names and keeps its open-addressing table. Add puts a name in a 64 KiB block
 * behind a two-byte length, or in m_long, then appends an Entry and places its index in m_slots.
 * Insert adds a name only when Find misses it.
 */
#include "protocol/name_set.h"

#include <algorithm>

std::uint64_t NameSet::HashOf(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

std::string_view NameSet::NameAt(std::uint32_t ref) const {
  if (ref & kLongRef) return m_long[ref & ~kLongRef];
  // A block ref is block times kBlock plus offset: ref 65540 is offset 4 of block 1.
  const char* at = m_blocks[ref / kBlock].get() + ref % kBlock;
  const std::size_t length = static_cast<unsigned char>(at[0]) | static_cast<std::size_t>(static_cast<unsigned char>(at[1])) << 8;
  return std::string_view(at + 2, length);
}

std::uint32_t NameSet::Add(std::string_view name, std::uint64_t hash) {
  std::uint32_t ref;
  // m_long takes two cases: a name over kBlock minus 2 bytes, or a block ref that would reach the
  // kLongRef bit.
  if (name.size() + 2 > kBlock || m_blocks.size() >= kLongRef / kBlock) {
    ref = kLongRef | static_cast<std::uint32_t>(m_long.size());
    m_long.emplace_back(name);
  } else {
    if (name.size() + 2 > kBlock - m_used) {
      m_blocks.push_back(std::make_unique<char[]>(kBlock));
      m_used = 0;
    }
    char* at = m_blocks.back().get() + m_used;
    at[0] = static_cast<char>(name.size() & 0xff);
    at[1] = static_cast<char>(name.size() >> 8);
    std::copy(name.begin(), name.end(), at + 2);
    ref = static_cast<std::uint32_t>((m_blocks.size() - 1) * kBlock + m_used);
    m_used += name.size() + 2;
  }
  m_entries.push_back(Entry{ref, Small(hash)});
  const auto index = static_cast<std::uint32_t>(m_entries.size() - 1);
  // At most seven slots in ten taken, so that a probe stays short.
  if (m_entries.size() * 10 > m_slots.size() * 7) {
    Grow();
  } else {
    Place(index);
  }
  return index;
}

std::pair<std::uint32_t, bool> NameSet::Insert(std::string_view name) {
  const std::uint64_t hash = HashOf(name);
  if (const auto found = Find(hash, [&](std::string_view known) { return known == name; })) return {*found, false};
  return {Add(name, hash), true};
}

void NameSet::Place(std::uint32_t index) {
  std::size_t slot = m_entries[index].hash & (m_slots.size() - 1);
  while (m_slots[slot] != 0) slot = (slot + 1) & (m_slots.size() - 1);
  // The index is stored plus 1, so 0 can mark an empty slot.
  m_slots[slot] = index + 1;
}

void NameSet::Grow() {
  m_slots.assign(std::max<std::size_t>(64, m_slots.size() * 2), 0);
  for (std::uint32_t index = 0; index < m_entries.size(); ++index) Place(index);
}

void NameSet::Clear() {
  m_blocks.clear();
  // Setting m_used to kBlock makes the next Add start a new block.
  m_used = kBlock;
  m_long.clear();
  m_entries = {};
  m_slots = {};
}
