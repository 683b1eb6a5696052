#pragma once
// Where update-server keeps what it learned about a tree between runs (the files' digests), never
// beside the tree itself: a root in a shared folder such as /tmp would scatter files there, and a
// root mounted read-only or switched by a link at each release has no good place beside it.
#include <string>

struct DigestStore {
  std::string file;     // where the digests are read from and written to; empty: not kept
  std::string earlier;  // the file of an earlier version (ROOT.digests), read when `file` is new
};

// The store for the tree at `root`: `option` (--digests) when given; a service's state folder
// ($STATE_DIRECTORY); else the user's ($XDG_STATE_HOME, or ~/.local/state), under a name made from
// the root's absolute path as given, so a root switched by a link keeps its store.
DigestStore ChooseDigestStore(const std::string& option, const std::string& root);

// The root's absolute path as one file name, as systemd-escape --path writes it:
// "/srv/kestrune" -> "srv-kestrune", "/srv/a-b" -> "srv-a\x2db".
std::string EscapedPathName(const std::string& absolutePath);

// Creates the folder of `file` and its parents as needed (mode 0700); false with the cause.
bool MakeStoreFolder(const std::string& file, std::string& error);
