/*
 * Builds a temporary tree under /tmp, once per process, with a root folder and an outside folder
 * beside it. It records the device and inode identity of the root, of every entry below it, and of
 * the outside secret. MakeTree keeps the tree in a function-local static, and a second static
 * removes the whole temporary folder at exit. LowestFreeDescriptor opens and closes a probe to
 * learn the lowest unused descriptor number, so callers can compare it before and after their work
 * to spot leaks.
 */
#include "tests/fuzz/server_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/fuzz/fuzz_check.h"

namespace fuzzfixture {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next one is written.
  std::ofstream(path, std::ios::binary) << content;
}

std::pair<dev_t, ino_t> IdentityOf(const fs::path& path) {
  struct stat info {};
  // lstat records a symlink's own identity, not its target's, so links that lead out never add the
  // secret to the inside set.
  FUZZ_CHECK(::lstat(path.c_str(), &info) == 0);
  return {info.st_dev, info.st_ino};
}

Tree Build() {
  Tree tree;
  char pattern[] = "/tmp/kestrune-fuzz-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the path of the created folder.
  FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
  const fs::path base = pattern;
  tree.root = base / "root";
  tree.outside = base / "outside";
  Write(tree.outside / "secret.bin", kSecret);
  // Mirrors the path of the inside a.bin, so escaping to outside/Alpha/Linux/base reaches a file
  // with the same relative name but outside content.
  Write(tree.outside / "Alpha" / "Linux" / "base" / "a.bin", kSecret);

  const fs::path game = tree.root / "Alpha";
  Write(game / "Linux" / "base" / "a.bin", "alpha linux a");
  Write(game / "Linux" / "base" / "sub" / "b.bin", "alpha linux b");
  Write(game / "Linux" / "base" / "Updater", "updater bytes");
  Write(game / "Linux" / "extra" / "c.bin", "alpha extra c");
  Write(game / "WinXP" / "base" / "Updater.exe", "updater exe");
  Write(tree.root / "top.bin", "top of the root");
  fs::create_symlink("a.bin", game / "Linux" / "base" / "inside_link");
  fs::create_symlink(tree.outside / "secret.bin", game / "Linux" / "base" / "out_abs");
  // From base, four levels up (Linux, Alpha, root, then the temporary folder) reach the folder
  // that holds outside.
  fs::create_symlink("../../../../outside/secret.bin", game / "Linux" / "base" / "out_rel");
  fs::create_symlink(tree.outside, game / "Linux" / "base" / "out_dir");
  fs::create_symlink("../../../..", game / "Linux" / "base" / "up_dir");
  // A link to itself, so resolving it never reaches a file.
  fs::create_symlink("loop", game / "Linux" / "base" / "loop");
  fs::create_symlink(tree.outside, tree.root / "Beta");
  FUZZ_CHECK(::mkfifo((game / "Linux" / "base" / "fifo").c_str(), 0600) == 0);

  tree.inside.insert(IdentityOf(tree.root));
  // recursive_directory_iterator does not follow directory links by default, so out_dir, up_dir
  // and Beta enter the set only as the links themselves.
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) tree.inside.insert(IdentityOf(entry.path()));
  tree.secret = IdentityOf(tree.outside / "secret.bin");
  return tree;
}

}  // namespace

const Tree& MakeTree() {
  static const Tree tree = Build();
  // Constructed after tree, so it is destroyed before tree and can still read tree.root in its
  // destructor.
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      // Removes the mkdtemp folder, which is root's parent, so outside goes with it; errors are
      // ignored.
      std::filesystem::remove_all(tree.root.parent_path(), ignored);
    }
  } remover;
  return tree;
}

int LowestFreeDescriptor() {
  // POSIX open returns the lowest free number, so closing the probe at once leaves the table as it
  // was and the number is the answer.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(probe >= 0);
  ::close(probe);
  return probe;
}

}  // namespace fuzzfixture
