#pragma once
// What an update run (or the replacement step) comes to: one value, made by the run and read by
// the window and the entry once the run has ended.
#include <cstddef>
#include <cstdint>
#include <string>

enum UpdateResult {
  UPDATE_FAILED = 0,
  UPDATE_DONE = 1,
  UPDATE_ABORTED = 2,
  UPDATE_STAGED = 3,
  UPDATE_GAME_RUNNING = 4,
  UPDATE_NO_CONNECTION = 5,
};

// What the run knows of why it could not use the update server, so that the player is told that
// cause rather than a lost Internet connection. Judged only by what the server's own address
// gave: no other host is ever asked.
enum class ServerCause {
  None,              // nothing is known beyond the code: a time-out, a cut transfer, no server at all
  NetworkDown,       // the server's name does not resolve, or there is no route to it
  NotAnswering,      // its host refused or reset the connection, or it answered 5xx
  GameNotPublished,  // it answered the listing request with 4xx: it does not publish this game here
  FileNotOnServer,   // it answered the request for a listed file with 4xx
  OtherBytes,        // a file came with other bytes than listed, and the listing still names it so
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
  // Why the server could not be used, when the run knows; the HTTP status of the reply that told
  // it (0 without one), and the file it concerns (for FileNotOnServer and OtherBytes).
  ServerCause serverCause = ServerCause::None;
  int replyStatus = 0;
  std::wstring causeFile;
  // Files the run put in place, and their bytes, whatever its code.
  std::uint64_t installedFiles = 0;
  std::uint64_t installedBytes = 0;

  // Keeps the first local cause only.
  void NoteLocalFault(const std::wstring& fault) {
    if (localFault.empty()) localFault = fault;
  }
  // Keeps the first known cause only.
  void NoteServerCause(ServerCause cause, int status, const std::wstring& file = {}) {
    if (serverCause != ServerCause::None || cause == ServerCause::None) return;
    serverCause = cause;
    replyStatus = status;
    causeFile = file;
  }
};
