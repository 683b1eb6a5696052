#pragma once
// Reading the run's listing: the request to the update server, its body read as it streams in
// (checked with the publisher's keys when the game folder has any), each file judged by the plan,
// and the outdated ones counted on the progress board. Nothing is fetched here.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data/ed25519.h"
#include "engine/digest_cache.h"
#include "engine/listed_dir.h"
#include "engine/progress_board.h"
#include "engine/run_outcome.h"
#include "transport/server_connection.h"

// What reading the listing needs of its run.
struct ListingContext {
  RunListing& listing;  // filled with what the run may fetch; empty unless accepted
  DigestCache& digests;
  ProgressBoard& board;
  const std::string& gameName;
  const std::vector<Ed25519PublicKey>& keys;  // none: listings are not checked
  std::uint64_t minimumRelease = 0;           // the highest release the game folder accepted
};

struct ListingResult {
  bool accepted = false;
  int code = UPDATE_FAILED;  // what a listing that was not accepted gives the run
  bool unverified = false;   // the publisher's keys refused it
  std::uint64_t release = 0; // the release of an accepted signed listing (0 when unsigned)
  // Why the server could not be used for it, when known, with the HTTP status that told it.
  ServerCause cause = ServerCause::None;
  int replyStatus = 0;
};

// How the transfer of a listing's body ended.
struct ListingTransfer {
  bool complete = true;    // the whole body was handed over
  bool cancelled = false;  // Abort stopped it
  int replyStatus = 0;     // the HTTP status of a reply that was not taken, 0 without one
  LineSample line;         // how the body came
  // Where a transfer that did not complete met its end (transport/server_connection.h).
  FailureSide side = FailureSide::Unknown;
  std::uint64_t received = 0;  // bytes of the body handed over before it ended
};
// Hands the body to `take` piece by piece (false from `take`: nothing more is wanted).
using ListingBody = std::function<ListingTransfer(const std::function<bool(std::string_view)>& take)>;

ListingResult ReadListing(const ListingContext& context, const ListingBody& body);

// The body of the update server's listing of the game, as our clients ask for it.
ListingBody ListingFromServer(const std::string& gameName, ProgressBoard& board);
