#include "data/md5.h"

#include <memory>
#include <new>

#include "common/files.h"
#include "common/text.h"

namespace {

// Large reads keep the system-call count low; the block still fits the second-level cache, so
// the compression reads it from there after the kernel's copy.
constexpr std::size_t kReadBlock = 256 * 1024;

}  // namespace

std::optional<std::string> GetFileMd5(const std::string& fileName) {
  InputFile file;
  if (!file.OpenShared(ToWide(fileName))) return std::nullopt;

  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kReadBlock]);
  if (!block) return std::nullopt;

  Md5Context context;
  context.Init();
  for (;;) {
    const std::int64_t got = file.Read(block.get(), kReadBlock);
    // A digest of part of the file would pass for the file's own; a failed read gives nothing,
    // which callers already treat as "differs".
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    context.Update(block.get(), static_cast<std::size_t>(got));
  }
  context.Final();
  return Md5DigestToHex(context.digest);
}
