#pragma once
// Turns one progress snapshot of the engine into what the dialog shows.
#include <string>

#include "engine/update_manager.h"

inline constexpr int kProgressMaximum = 100;

struct ProgressDisplay {
  std::wstring message;
  bool fileEnabled = false;
  int filePosition = 0;
  bool totalEnabled = false;
  int totalPosition = 0;
};

ProgressDisplay DescribeProgress(const ProgressSnapshot& snapshot);
