#pragma once
// A published tree for the server's fuzz targets: a root with games, files, links that stay
// inside and links that lead out to a secret beside the root. Made once per process.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace fuzzfixture {

inline constexpr const char* kSecret = "OUTSIDE-SECRET-5f2c81e0";

struct Tree {
  std::filesystem::path root;
  std::filesystem::path outside;
  std::set<std::pair<dev_t, ino_t>> inside;  // every entry below the root, and the root
  std::pair<dev_t, ino_t> secret;
};

// Creates the tree under a fresh temporary folder (removed at exit).
const Tree& MakeTree();

// Lowest free descriptor number: equal before and after a call when nothing leaked.
int LowestFreeDescriptor();

}  // namespace fuzzfixture
