// Where update-server keeps its digests when it is not told.
#include "server/digest_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Expected names drop the outer slashes, turn inner slashes into '-' and the root alone into "-",
// write a literal '-' as \x2d and a space as \x20, escape a dot only at the very start of the
// name, and write bytes above ASCII as \x and two hex digits.
TEST(DigestStore, TheRootsPathAsOneFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/kestrune", "srv-kestrune"},     {"/srv/kestrune/", "srv-kestrune"}, {"/", "-"},
      {"/srv/a-b", "srv-a\\x2db"},           {"/srv/a b/.x", "srv-a\\x20b-.x"}, {"/.x", "\\x2ex"}, {"/srv/r.1", "srv-r.1"},
      {"/srv/\xc3\xa9", "srv-\\xc3\\xa9"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(EscapedPathName(path), name) << path;
}

TEST(DigestStore, OptionThenServiceThenTheUsersStateFolder) {
  ::setenv("STATE_DIRECTORY", "/var/lib/a:/var/lib/b", 1);
  ::setenv("XDG_STATE_HOME", "/home/p/.state", 1);
  EXPECT_EQ(ChooseDigestStore("/x/d", "/srv/k").file, "/x/d");
  // Without the option, the first entry of the colon-separated STATE_DIRECTORY wins over
  // XDG_STATE_HOME, and no earlier file is named.
  EXPECT_EQ(ChooseDigestStore("", "/srv/k").file, "/var/lib/a/digests");
  EXPECT_EQ(ChooseDigestStore("", "/srv/k").earlier, "");
  ::unsetenv("STATE_DIRECTORY");
  // The root is normalised first, so "//", "." and the trailing slash leave both names; earlier is
  // the normalised root plus ".digests".
  DigestStore store = ChooseDigestStore("", "/srv//k/./current/");
  EXPECT_EQ(store.file, "/home/p/.state/kestrune-update-server/srv-k-current.digests");
  EXPECT_EQ(store.earlier, "/srv/k/current.digests");
  // A relative XDG_STATE_HOME is ignored, as the XDG rules say.
  ::setenv("XDG_STATE_HOME", "state", 1);
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", "/home/q", 1);
  EXPECT_EQ(ChooseDigestStore("", "/srv/k").file, "/home/q/.local/state/kestrune-update-server/srv-k.digests");
  ::unsetenv("HOME");
  store = ChooseDigestStore("", "/srv/k");
  // With no usable state folder the file is empty, yet the earlier path is still given.
  EXPECT_EQ(store.file, "");
  EXPECT_EQ(store.earlier, "/srv/k.digests");
  ::unsetenv("XDG_STATE_HOME");
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
