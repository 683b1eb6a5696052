#pragma once
// What an update run (or the replacement step) comes to: one value, made by the run and read by
// the window and the entry once the run has ended.
#include <cstddef>
#include <string>

enum UpdateResult {
  UPDATE_FAILED = 0,
  UPDATE_DONE = 1,
  UPDATE_ABORTED = 2,
  UPDATE_STAGED = 3,
  UPDATE_GAME_RUNNING = 4,
  UPDATE_NO_CONNECTION = 5,
};

struct RunOutcome {
  int code = UPDATE_FAILED;
  // A listing or a download failed the publisher's signature or digest check: the player is told
  // the update could not be verified.
  bool unverified = false;
  // One line of the cause of a failure that lies on this computer; empty otherwise. The first
  // cause met is the one told.
  std::wstring localFault;
  // After a run that accepted a listing and did not bring the game up to date: how many listed
  // files are missing from the game folder (not merely outdated), and the first of them. Such a
  // game is not started.
  std::size_t missingFiles = 0;
  std::wstring missingFile;

  // Keeps the first local cause only.
  void NoteLocalFault(const std::wstring& fault) {
    if (localFault.empty()) localFault = fault;
  }
};
