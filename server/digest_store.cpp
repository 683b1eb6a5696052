/*
 * Picks the file where a tree's digests are kept between runs and prepares its folder.
 * ChooseDigestStore tries the explicit option, then the service state folder, then a per-user
 * state folder, under a name that EscapedPathName builds from the root's absolute path.
 * AbsoluteText only joins the path to the current folder and drops empty and "." components,
 * without resolving links, so the name follows the root as written. MakeStoreFolder then creates
 * the chosen file's parent folders before anything is written there.
 */
#include "server/digest_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An unset variable and an empty one both give "", so callers treat them alike as absent.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `path` made absolute against the current folder, with empty and "." components dropped; ".."
// is kept as written (the store's name only has to tell roots apart).
std::string AbsoluteText(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::vector<char> folder(4096);
    // The buffer doubles while getcwd reports ERANGE; any other failure returns an empty path,
    // which ChooseDigestStore turns into a store that keeps nothing.
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
      if (errno != ERANGE) return {};
      folder.resize(folder.size() * 2);
    }
    full = std::string(folder.data()) + "/" + path;
  }
  std::string clean;
  std::size_t start = 0;
  // The `<=` bound lets the text after the last slash be read. For example, "/a//./b" splits into
  // "", "a", "", "." and "b", and becomes "/a/b".
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (!part.empty() && part != ".") clean += "/" + part;
    start = end + 1;
  }
  // When every component is dropped, as for "/" or "/./", the result is the root itself.
  return clean.empty() ? "/" : clean;
}

}  // namespace

std::string EscapedPathName(const std::string& absolutePath) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string trimmed = absolutePath;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The root folder trims to nothing and is named "-".
  if (trimmed.empty()) return "-";
  std::string name;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    // '-' stands for the separator, so a literal '-' is escaped. A '.' is kept except as the first
    // character, so a name never starts with a dot; "/.x" gives "\x2ex".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == ':' || (c == '.' && i != 0);
    if (c == '/') {
      name += '-';
    } else if (plain) {
      name += c;
    } else {
      // The cast keeps bytes above 0x7F from becoming negative before the shift; each byte of a
      // multibyte character is escaped on its own.
      const auto byte = static_cast<unsigned char>(c);
      name += "\\x";
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    }
  }
  return name;
}

DigestStore ChooseDigestStore(const std::string& option, const std::string& root) {
  // A given option is used alone: there is no earlier file to read.
  if (!option.empty()) return {option, {}};
  // systemd may list several folders, separated by colons: the first is ours.
  if (const std::string state = Variable("STATE_DIRECTORY"); !state.empty())
    return {state.substr(0, state.find(':')) + "/digests", {}};
  const std::string absoluteRoot = AbsoluteText(root);
  if (absoluteRoot.empty()) return {};
  DigestStore store;
  // Where versions before this one kept them.
  if (absoluteRoot != "/") store.earlier = absoluteRoot + ".digests";
  std::string home = Variable("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored, and an absolute HOME is used instead.
  if (home.empty() || home.front() != '/') {
    const std::string user = Variable("HOME");
    // With neither variable absolute, `file` stays empty (digests are not kept), though `earlier`
    // may still be read.
    if (user.empty() || user.front() != '/') return store;
    home = user + "/.local/state";
  }
  store.file = home + "/kestrune-update-server/" + EscapedPathName(absoluteRoot) + ".digests";
  return store;
}

bool MakeStoreFolder(const std::string& file, std::string& error) {
  const std::size_t slash = file.rfind('/');
  // A file directly under "/", or one without a folder, needs nothing created.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = file.substr(0, slash);
  // Each prefix that ends at a slash or at the end is created in turn. For "/var/lib/x/f" these
  // are "/var", "/var/lib" and "/var/lib/x"; starting at 1 skips "/". Folders that already exist
  // are passed over, and their modes are left alone.
  for (std::size_t next = 1; next <= folder.size(); ++next) {
    if (next != folder.size() && folder[next] != '/') continue;
    const std::string part = folder.substr(0, next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}
