// MD5 against libgcrypt's: any input, absorbed in pieces split anywhere, by the context, by the
// streaming digest of downloads and from a file, gives the reference digest.
#include <gcrypt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/md5.h"
#include "engine/stream_digest.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string Hex(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("md5-fuzz-" + std::to_string(::getpid()) + ".bin");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0];
  const std::uint8_t* message = data + 1;
  std::size_t length = size - 1;
  // With the top bit of the first byte the input is repeated past the 256 KiB blocks of the file
  // reader and the streaming digest, which short inputs never reach.
  std::basic_string<std::uint8_t> repeated;
  if ((data[0] & 0x80) && length > 0) {
    const std::size_t target = 256 * 1024 + (static_cast<std::size_t>(data[0] & 0x7F) << 11);
    while (repeated.size() < target) repeated.append(message, length);
    message = repeated.data();
    length = repeated.size();
  }

  unsigned char reference[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, reference, message, length);
  const std::string expected = Hex(reference);

  Md5Context context;
  context.Init();
  StreamDigest streamed;
  std::size_t at = 0;
  while (at < length) {
    seed = seed * 1103515245u + 12345u;
    // Mostly short pieces around the 64-byte block, now and then a long one.
    std::size_t piece = (seed >> 16) % 8 == 0 ? (seed >> 8) % 70000 : (seed >> 16) % 130;
    if (piece > length - at) piece = length - at;
    context.Update(message + at, piece);
    streamed.Update(message + at, piece);
    at += piece;
  }
  context.Final();
  FUZZ_CHECK(Md5DigestToHex(context.digest) == expected);
  FUZZ_CHECK(streamed.Finish() == expected);

  {
    std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(message), static_cast<std::streamsize>(length));
  }
  const auto fromFile = GetFileMd5(ScratchFile().string());
  FUZZ_CHECK(fromFile && *fromFile == expected);
  std::error_code ignored;
  std::filesystem::remove(ScratchFile(), ignored);
  return 0;
}
