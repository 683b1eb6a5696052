#pragma once
// The phases of a request in which the scripted peer (game_peer.py) can hold the client: each
// with the peer's arguments and what its log shows once the phase is reached.
#include <string>
#include <vector>

namespace testsupport {

struct SlowPhase {
  const char* name;
  std::vector<std::string> peerArgs;
  const char* logged;  // empty: nothing is logged before this phase
};

inline std::vector<SlowPhase> SlowPhases() {
  return {
      {"connecting", {"--unanswered"}, ""},
      {"listing headers", {"--slow", "listing-head"}, "platform="},
      {"listing body", {"--slow", "listing-body"}, "platform="},
      {"file headers", {"--slow", "file-head"}, "get=1"},
      {"file body", {"--slow", "file-body"}, "get=1"},
  };
}

}  // namespace testsupport
