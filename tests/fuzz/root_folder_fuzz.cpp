// The server's way from a request's names to a file, with openat2 and with the realpath fallback:
// whatever the names, what it opens lies below the root, and no descriptor is left behind.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/game_catalog.h"
#include "server/root_folder.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/server_fixture.h"

namespace {

struct Resolvers {
  RootFolder beneath;
  RootFolder fallback;
};

Resolvers& Roots() {
  static Resolvers* resolvers = [] {
    auto* made = new Resolvers;
    std::string error;
    FUZZ_CHECK(made->beneath.Open(fuzzfixture::MakeTree().root.string(), error));
    FUZZ_CHECK(made->fallback.Open(fuzzfixture::MakeTree().root.string(), error));
    made->fallback.UseRealPathResolver();
    return made;
  }();
  return *resolvers;
}

void CheckInside(int fd) {
  struct stat info {};
  FUZZ_CHECK(::fstat(fd, &info) == 0);
  const auto identity = std::make_pair(info.st_dev, info.st_ino);
  FUZZ_CHECK(identity != fuzzfixture::MakeTree().secret);
  FUZZ_CHECK(fuzzfixture::MakeTree().inside.count(identity) == 1);
}

void Exercise(const RootFolder& root, const std::vector<std::string>& names, const std::string& path) {
  const int lowest = fuzzfixture::LowestFreeDescriptor();
  {
    UniqueFd fd;
    if (root.OpenBeneath(path, O_NONBLOCK | O_NOCTTY, fd) == OpenOutcome::Opened) CheckInside(fd.Get());
    UniqueFd folder;
    if (root.OpenBeneath(path, O_DIRECTORY, folder) == OpenOutcome::Opened) CheckInside(folder.Get());
  }
  {
    GameCatalog catalog(root);
    UniqueFd fd;
    struct stat opened {};
    if (catalog.OpenFile(names[0], names[1], names[2], names[3], fd, opened) == LookupStatus::Ok) {
      CheckInside(fd.Get());
      struct stat info {};
      FUZZ_CHECK(::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == opened.st_size);
    }
  }
  FUZZ_CHECK(fuzzfixture::LowestFreeDescriptor() == lowest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input is one relative path; split at NUL bytes it is game, platform, dir and file.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (names.size() < 3) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    names.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  names.emplace_back(input.substr(start));
  static const char* const kDefaults[] = {"Alpha", "Linux", "base"};
  names.insert(names.begin(), kDefaults, kDefaults + (4 - names.size()));
  const std::string path(input.substr(0, input.find('\0')));

  Exercise(Roots().beneath, names, path);
  Exercise(Roots().fallback, names, path);
  return 0;
}
