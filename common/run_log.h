#pragma once
// The run log for support. With KESTRUNE_LOG=path in the environment (the player's choice; there
// is no setting for it, and it is off by default) each step of a run is appended to that file as
// one line: the time, the step, and for requests their outcome, size and duration. Nothing
// private goes in: the server's address, the game's name and names inside the game folder only.
#include <chrono>
#include <string>
#include <string_view>

// True when a log was asked for; callers test it before gathering costly details.
bool RunLogEnabled();

// When the step being logged began, for its duration.
class RunLogTimer {
 public:
  RunLogTimer() : m_start(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  std::chrono::steady_clock::time_point m_start;
};

// Appends one line. Control bytes in `text` are written as \xNN, so a name cannot break a line.
void LogStep(std::string_view text);
// The same, with the step's duration appended (", 0.52 s").
void LogStep(std::string_view text, const RunLogTimer& timer);
