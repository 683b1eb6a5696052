#pragma once
// Runs a packaging tool of the publisher's machine (makensis, zip, tar) with an argument vector,
// never through a shell, so no name in the tree is ever read as shell syntax.
#include <string>
#include <vector>

struct ToolRun {
  bool started = false;  // false: the tool is not installed (or could not be started)
  int exitCode = -1;     // -1 when it did not end normally
  std::string output;    // standard output and standard error together, for the error message
};

// Runs `argv[0]`, found on PATH, with `argv` in `folder` (empty: ours), to its end.
ToolRun RunTool(const std::vector<std::string>& argv, const std::string& folder);
