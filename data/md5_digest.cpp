/*
 * Incremental MD5. Md5Context::Init sets the chaining values and clears the bit count. Update
 * keeps a partial block in buffer and compresses whole 64-byte blocks. Final pads, appends the
 * 64-bit bit count, writes the digest and then clears the context, so a new message needs Init
 * again. Compress runs the four 16-step rounds, unrolled through macros, over any number of
 * consecutive blocks.
 */
#include "data/md5_digest.h"

#include <bit>
#include <cstring>

#include "data/hex.h"

namespace {

// MD5 reads message words little-endian whatever the host order; on big-endian hosts the word is
// assembled byte by byte.
inline std::uint32_t LoadLittle32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);  // unaligned-safe; folds into a memory operand
    return value;
  } else {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
  }
}

// Byte by byte, so the output order is the same on every host.
inline void StoreLittle32(std::uint8_t* p, std::uint32_t value) {
  p[0] = std::uint8_t(value);
  p[1] = std::uint8_t(value >> 8);
  p[2] = std::uint8_t(value >> 16);
  p[3] = std::uint8_t(value >> 24);
}

// The four rounds of RFC 1321. Message word and constant are added first, since they do not wait
// for the previous step; only the boolean function and the rotation sit on the dependency chain.
// F uses ((c ^ d) & b) ^ d; G splits into two disjoint terms that may be added separately.
#define KMD5_X(i) LoadLittle32(block + 4 * (i))
// ((c ^ d) & b) ^ d picks c where b has a 1 bit and d where it has a 0. Each macro expands to
// three statements ending in ';', so its uses take no semicolon and must not stand unbraced under
// an if.
#define KMD5_F(a, b, c, d, i, s, t)      \
  a += KMD5_X(i) + std::uint32_t(t);     \
  a += ((c ^ d) & b) ^ d;                \
  a = std::rotl(a, s) + b;
// A bit cannot be set in both ~d & c and d & b, so adding them equals OR-ing them and no carry
// crosses bits.
#define KMD5_G(a, b, c, d, i, s, t)      \
  a += KMD5_X(i) + std::uint32_t(t);     \
  a += ~d & c;                           \
  a += d & b;                            \
  a = std::rotl(a, s) + b;
// Bitwise parity of b, c and d.
#define KMD5_H(a, b, c, d, i, s, t)      \
  a += KMD5_X(i) + std::uint32_t(t);     \
  a += (c ^ d) ^ b;                      \
  a = std::rotl(a, s) + b;
#define KMD5_I(a, b, c, d, i, s, t)      \
  a += KMD5_X(i) + std::uint32_t(t);     \
  a += (b | ~d) ^ c;                     \
  a = std::rotl(a, s) + b;

// Compresses `blocks` consecutive 64-byte blocks; the chaining values stay in registers between
// blocks.
void Compress(std::uint32_t state[4], const std::uint8_t* block, std::size_t blocks) {
  // The chaining values are kept in locals across all blocks and written back only once, at the
  // end.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, block += 64) {
    // Saved for the feed-forward after the 64 steps, which adds each block's input state to its
    // output.
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Round one takes words 0 to 15 in order; round two starts at word 1 and steps by 5 (1, 6, 11,
    // 0, ...), round three starts at 5 and steps by 3, and round four starts at 0 and steps by 7,
    // each modulo 16.
    KMD5_F(a, b, c, d, 0, 7, 0xd76aa478)
    KMD5_F(d, a, b, c, 1, 12, 0xe8c7b756)
    KMD5_F(c, d, a, b, 2, 17, 0x242070db)
    KMD5_F(b, c, d, a, 3, 22, 0xc1bdceee)
    KMD5_F(a, b, c, d, 4, 7, 0xf57c0faf)
    KMD5_F(d, a, b, c, 5, 12, 0x4787c62a)
    KMD5_F(c, d, a, b, 6, 17, 0xa8304613)
    KMD5_F(b, c, d, a, 7, 22, 0xfd469501)
    KMD5_F(a, b, c, d, 8, 7, 0x698098d8)
    KMD5_F(d, a, b, c, 9, 12, 0x8b44f7af)
    KMD5_F(c, d, a, b, 10, 17, 0xffff5bb1)
    KMD5_F(b, c, d, a, 11, 22, 0x895cd7be)
    KMD5_F(a, b, c, d, 12, 7, 0x6b901122)
    KMD5_F(d, a, b, c, 13, 12, 0xfd987193)
    KMD5_F(c, d, a, b, 14, 17, 0xa679438e)
    KMD5_F(b, c, d, a, 15, 22, 0x49b40821)

    KMD5_G(a, b, c, d, 1, 5, 0xf61e2562)
    KMD5_G(d, a, b, c, 6, 9, 0xc040b340)
    KMD5_G(c, d, a, b, 11, 14, 0x265e5a51)
    KMD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
    KMD5_G(a, b, c, d, 5, 5, 0xd62f105d)
    KMD5_G(d, a, b, c, 10, 9, 0x02441453)
    KMD5_G(c, d, a, b, 15, 14, 0xd8a1e681)
    KMD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
    KMD5_G(a, b, c, d, 9, 5, 0x21e1cde6)
    KMD5_G(d, a, b, c, 14, 9, 0xc33707d6)
    KMD5_G(c, d, a, b, 3, 14, 0xf4d50d87)
    KMD5_G(b, c, d, a, 8, 20, 0x455a14ed)
    KMD5_G(a, b, c, d, 13, 5, 0xa9e3e905)
    KMD5_G(d, a, b, c, 2, 9, 0xfcefa3f8)
    KMD5_G(c, d, a, b, 7, 14, 0x676f02d9)
    KMD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

    KMD5_H(a, b, c, d, 5, 4, 0xfffa3942)
    KMD5_H(d, a, b, c, 8, 11, 0x8771f681)
    KMD5_H(c, d, a, b, 11, 16, 0x6d9d6122)
    KMD5_H(b, c, d, a, 14, 23, 0xfde5380c)
    KMD5_H(a, b, c, d, 1, 4, 0xa4beea44)
    KMD5_H(d, a, b, c, 4, 11, 0x4bdecfa9)
    KMD5_H(c, d, a, b, 7, 16, 0xf6bb4b60)
    KMD5_H(b, c, d, a, 10, 23, 0xbebfbc70)
    KMD5_H(a, b, c, d, 13, 4, 0x289b7ec6)
    KMD5_H(d, a, b, c, 0, 11, 0xeaa127fa)
    KMD5_H(c, d, a, b, 3, 16, 0xd4ef3085)
    KMD5_H(b, c, d, a, 6, 23, 0x04881d05)
    KMD5_H(a, b, c, d, 9, 4, 0xd9d4d039)
    KMD5_H(d, a, b, c, 12, 11, 0xe6db99e5)
    KMD5_H(c, d, a, b, 15, 16, 0x1fa27cf8)
    KMD5_H(b, c, d, a, 2, 23, 0xc4ac5665)

    KMD5_I(a, b, c, d, 0, 6, 0xf4292244)
    KMD5_I(d, a, b, c, 7, 10, 0x432aff97)
    KMD5_I(c, d, a, b, 14, 15, 0xab9423a7)
    KMD5_I(b, c, d, a, 5, 21, 0xfc93a039)
    KMD5_I(a, b, c, d, 12, 6, 0x655b59c3)
    KMD5_I(d, a, b, c, 3, 10, 0x8f0ccc92)
    KMD5_I(c, d, a, b, 10, 15, 0xffeff47d)
    KMD5_I(b, c, d, a, 1, 21, 0x85845dd1)
    KMD5_I(a, b, c, d, 8, 6, 0x6fa87e4f)
    KMD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
    KMD5_I(c, d, a, b, 6, 15, 0xa3014314)
    KMD5_I(b, c, d, a, 13, 21, 0x4e0811a1)
    KMD5_I(a, b, c, d, 4, 6, 0xf7537e82)
    KMD5_I(d, a, b, c, 11, 10, 0xbd3af235)
    KMD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb)
    KMD5_I(b, c, d, a, 9, 21, 0xeb86d391)

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  // With blocks equal to 0 this stores the unchanged state.
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KMD5_X
#undef KMD5_F
#undef KMD5_G
#undef KMD5_H
#undef KMD5_I

}  // namespace

void Md5Context::Init() {
  count[0] = count[1] = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
}

void Md5Context::Update(const void* data, std::size_t length) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  // Bytes already waiting in buffer: the bit count shifted down to bytes, modulo 64. The low word
  // alone is enough because 2^32 bits is a multiple of 512.
  const std::size_t index = (count[0] >> 3) & 0x3f;

  // The bit count is kept modulo 2^64 in two words, low word first.
  const std::uint64_t bits =
      ((std::uint64_t(count[1]) << 32) | count[0]) + std::uint64_t(length) * 8;
  count[0] = std::uint32_t(bits);
  count[1] = std::uint32_t(bits >> 32);

  const std::size_t room = 64 - index;
  // Too little to complete the buffered block: copy and wait. Zero length always lands here, since
  // room is at least 1.
  if (length < room) {
    if (length != 0) std::memcpy(buffer + index, input, length);
    return;
  }
  std::size_t done = 0;
  // With 10 bytes buffered and 130 given, 54 complete the buffer; one whole block then comes from
  // the input, and the last 12 bytes are buffered.
  if (index != 0) {
    std::memcpy(buffer + index, input, room);
    Compress(state, buffer, 1);
    done = room;
  }
  // Whole blocks straight from the caller's memory, without a copy.
  const std::size_t blocks = (length - done) / 64;
  Compress(state, input + done, blocks);
  done += blocks * 64;
  if (done < length) std::memcpy(buffer, input + done, length - done);
}

void Md5Context::Final() {
  // A 0x80 byte followed by zeros.
  static constexpr std::uint8_t kPadding[64] = {0x80};

  std::uint8_t bits[8];
  // The count is taken before padding, because the Update calls below advance it.
  StoreLittle32(bits, count[0]);
  StoreLittle32(bits + 4, count[1]);

  const std::size_t index = (count[0] >> 3) & 0x3f;
  // Padding brings the byte offset to 56 modulo 64: offset 0 pads 56 bytes, 55 pads 1, 56 pads a
  // full 64.
  const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  // The 8 count bytes fill the block exactly, so Update compresses it and nothing stays buffered.
  Update(bits, 8);

  // Each state word is written low byte first.
  for (int i = 0; i < 4; ++i) StoreLittle32(digest + 4 * i, state[i]);

  // Nothing of the message stays behind in the context.
  std::memset(count, 0, sizeof count);
  std::memset(state, 0, sizeof state);
  std::memset(buffer, 0, sizeof buffer);
}

// Compresses one block into state without touching count or buffer.
void Md5Context::Transform(const std::uint8_t block[64]) { Compress(state, block, 1); }

std::string Md5DigestToHex(const std::uint8_t digest[16]) { return HexText(digest, 16); }
