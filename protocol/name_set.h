#pragma once
// A set of names held end to end in blocks and found through an open-addressing table of 32-bit
// numbers: a listing of 100,000 names costs about ten bytes per name beyond its own bytes, where a
// node-based set costs some sixty. The hash only chooses where to look; a name is found only when
// the caller's comparison of the whole name says so, so two names that share a hash never count
// as one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NameSet {
 public:
  // FNV-1a of the bytes.
  static std::uint64_t HashOf(std::string_view bytes);

  // The index of the name with `hash` for which `same(name)` is true, if there is one.
  template <typename Same>
  std::optional<std::uint32_t> Find(std::uint64_t hash, Same same) const {
    if (m_slots.empty()) return std::nullopt;
    const std::uint32_t small = Small(hash);
    for (std::size_t slot = small & (m_slots.size() - 1);; slot = (slot + 1) & (m_slots.size() - 1)) {
      const std::uint32_t taken = m_slots[slot];
      if (taken == 0) return std::nullopt;
      const Entry& entry = m_entries[taken - 1];
      if (entry.hash == small && same(NameAt(entry.ref))) return taken - 1;
    }
  }
  // The index of `name` itself, if it is in the set.
  std::optional<std::uint32_t> Find(std::string_view name) const {
    return Find(HashOf(name), [&](std::string_view known) { return known == name; });
  }
  // Adds a name that Find did not find; its index, counted from 0.
  std::uint32_t Add(std::string_view name, std::uint64_t hash);
  // The index of `name`, added when it was not in the set, and whether it was added.
  std::pair<std::uint32_t, bool> Insert(std::string_view name);
  std::string_view Name(std::uint32_t index) const { return NameAt(m_entries[index].ref); }
  std::size_t Size() const { return m_entries.size(); }
  void Clear();

 private:
  struct Entry {
    std::uint32_t ref;   // where the name is: block and offset, or an index into m_long
    std::uint32_t hash;  // the low half of its hash, to skip most whole comparisons
  };
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::uint32_t kLongRef = 0x80000000u;
  static std::uint32_t Small(std::uint64_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  std::string_view NameAt(std::uint32_t ref) const;
  void Place(std::uint32_t index);
  void Grow();

  std::vector<std::unique_ptr<char[]>> m_blocks;  // each name: two bytes of length, then its bytes
  std::size_t m_used = kBlock;                     // bytes of the last block taken
  std::vector<std::string> m_long;                 // names too long for a block
  std::vector<Entry> m_entries;
  std::vector<std::uint32_t> m_slots;              // 0: empty, else an index into m_entries plus 1
};
