#include "protocol/content_chunks.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Our gear table: 256 fixed 64-bit values from splitmix64 with a fixed seed. Changing it changes
// every boundary, so it is part of the map format (its version in protocol/chunk_map.h).
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x4b657374'72756e65ull;  // "Kestrune"
  for (std::uint64_t& value : gear) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the `bits` highest bits: they depend on the last 64 bytes, the low ones on fewer.
constexpr std::uint64_t HighBits(unsigned bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

// The gear hash looks at the last 64 bytes; hashing starts that far before the minimum.
constexpr std::uint32_t kWindow = 64;

}  // namespace

bool ChunkRuleFor(std::uint64_t size, ChunkRule& rule) {
  for (std::uint8_t level = 0; level <= kMaxChunkLevel; ++level) {
    const ChunkRule candidate{level};
    if (size <= static_cast<std::uint64_t>(kMaxChunks) * candidate.Minimum()) {
      rule = candidate;
      return true;
    }
  }
  return false;
}

ContentChunker::ContentChunker(ChunkRule rule)
    : m_minimum(rule.Minimum()),
      m_average(rule.Average()),
      m_maximum(rule.Maximum()),
      // 15 bits before the average and 12 after it give chunks of about the average size.
      m_hardMask(HighBits(15u + rule.level)),
      m_easyMask(HighBits(12u + rule.level)) {}

std::size_t ContentChunker::Scan(const std::uint8_t* data, std::size_t size) {
  if (m_atBoundary) {
    m_atBoundary = false;
    m_length = 0;
    m_gear = 0;
  }
  std::size_t i = 0;
  // Up to the window before the minimum, bytes only count.
  if (m_length + kWindow < m_minimum) {
    const std::size_t skip = std::min<std::size_t>(size, m_minimum - kWindow - m_length);
    i = skip;
    m_length += static_cast<std::uint32_t>(skip);
  }
  // Then in stretches that each look for one mask up to one length, so the loop over the bytes
  // tests nothing else: the window before the minimum, the hard mask up to the average, the easy
  // one up to the maximum. A chunk at the maximum ends there.
  std::uint64_t gear = m_gear;
  while (i < size) {
    const bool beforeMinimum = m_length + 1 < m_minimum;
    const bool beforeAverage = m_length + 1 < m_average;
    const std::uint32_t limit = beforeMinimum ? m_minimum - 1 : beforeAverage ? m_average - 1 : m_maximum;
    const std::size_t stretch = std::min<std::size_t>(size - i, limit - m_length);
    const std::uint8_t* bytes = data + i;
    std::size_t k = 0;
    if (beforeMinimum) {
      for (; k < stretch; ++k) gear = (gear << 1) + kGear[bytes[k]];
    } else {
      // Two bytes a step: the hash after both is (gear << 2) + (T[a] << 1) + T[b], so the chain
      // from one step to the next is one shift and one add; the hash after the first byte is
      // worked out beside it for its own test.
      const std::uint64_t mask = beforeAverage ? m_hardMask : m_easyMask;
      for (; k + 1 < stretch; k += 2) {
        const std::uint64_t first = kGear[bytes[k]];
        const std::uint64_t middle = (gear << 1) + first;
        gear = (gear << 2) + ((first << 1) + kGear[bytes[k + 1]]);
        if ((middle & mask) == 0) {
          gear = middle;
          m_atBoundary = true;
          k += 1;
          break;
        }
        if ((gear & mask) == 0) {
          m_atBoundary = true;
          k += 2;
          break;
        }
      }
      if (!m_atBoundary && k < stretch) {
        gear = (gear << 1) + kGear[bytes[k]];
        ++k;
        if ((gear & mask) == 0) m_atBoundary = true;
      }
    }
    i += k;
    m_length += static_cast<std::uint32_t>(k);
    if (!m_atBoundary && m_length >= m_maximum) m_atBoundary = true;
    if (m_atBoundary) {
      m_gear = gear;
      return i;
    }
  }
  m_gear = gear;
  return size;
}

std::uint64_t SubBlockHash(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

std::uint64_t SubBlocksFingerprint(const std::uint64_t* hashes, std::size_t count) {
  return XXH3_64bits(hashes, count * sizeof *hashes);
}
