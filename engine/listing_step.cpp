#include "engine/listing_step.h"

#include <chrono>
#include <memory>
#include <optional>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "engine/fetch_step.h"
#include "engine/listing_reader.h"
#include "engine/run_plan.h"
#include "protocol/extended_listing.h"
#include "protocol/packed_listing.h"
#include "protocol/query_encoding.h"
#include "transport/server_connection.h"

namespace {

// Tries of a listing whose transfer is cut part way, each one getting further than the last.
constexpr int kListingAttempts = 4;

std::int64_t SecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The listing as read by `reader`: accepted lines are counted on the board.
ListingResult Adopt(const ListingContext& context, ListingReader& reader) {
  ListingResult result;
  switch (reader.Finish()) {
    case ListingVerdict::Accepted:
      break;
    case ListingVerdict::TooLarge:
    case ListingVerdict::Rejected:
      LogStep("listing rejected: " + reader.Why());
      return result;
    case ListingVerdict::Unverified:
      // Nothing of it is acted on: the server cannot be used now, and the player is told why.
      result.code = UPDATE_NO_CONNECTION;
      result.unverified = true;
      LogStep("listing not verified: " + reader.Why());
      return result;
    case ListingVerdict::NotAListing:
      // A body without a single directory header is no listing at all (a portal's or a proxy's
      // page): the server cannot be used now.
      result.code = UPDATE_NO_CONNECTION;
      LogStep("listing refused: " + reader.Why());
      return result;
  }
  result.release = reader.Release();
  context.listing.pack = reader.Pack();
  if (context.listing.pack) {
    LogStep("listing names pack " + context.listing.pack->id + " of " + std::to_string(context.listing.pack->size) + " bytes");
  }
  if (!context.keys.empty()) LogStep("listing verified: release " + std::to_string(result.release));

  // The reader kept the outdated lines only; they are counted in order.
  for (std::size_t i = 0; i < reader.OutdatedCount(); ++i) {
    const ListingReader::OutdatedLine line = reader.Outdated(i);
    const std::string name(line.name);
    if (RunLogEnabled()) LogStep("outdated: " + name + (FileExists(ToWide(name)) ? " (digest differs)" : " (missing)"));
    context.board.FileListed(name, line.size);
  }
  // Abort while the listed files were digested: the verdicts are void, and the run ends here.
  if (context.board.AbortRequested()) {
    context.listing.clear();
    result.code = UPDATE_ABORTED;
    return result;
  }
  result.accepted = true;
  return result;
}

}  // namespace

ListingResult ReadListing(const ListingContext& context, const ListingBody& body) {
  std::optional<SignaturePolicy> policy;
  if (!context.keys.empty()) {
    policy = SignaturePolicy{context.keys, context.gameName, names::kPlatform, SecondsSince1970(), context.minimumRelease};
  }
  // A listing cut part way is asked for again as long as each try gets further. The files digested
  // while its lines came are remembered, so the next try passes them at once: a first look at a
  // large game can hold the reading long enough for the server to end a reply it sees stalled.
  std::uint64_t furthest = 0;
  for (int attempt = 1;; ++attempt) {
    context.listing.clear();
    const auto reader = std::make_unique<ListingReader>(context.listing.dirs, policy, kMaxListingBody,
                                                        TriageByDigest(context.digests));
    bool readerStopped = false;
    const ListingTransfer transfer = body([&](std::string_view piece) {
      if (reader->Feed(piece)) return true;
      readerStopped = true;
      return false;
    });
    if (transfer.complete || readerStopped) {
      context.listing.line = transfer.line;
      return Adopt(context, *reader);
    }
    const bool cutMidBody = !transfer.cancelled && (transfer.replyStatus == 0 || transfer.replyStatus == 200) &&
                            transfer.received > furthest;
    if (cutMidBody && attempt < kListingAttempts && !context.board.AbortRequested()) {
      furthest = transfer.received;
      LogStep("listing cut after " + std::to_string(transfer.received) + " bytes; asking again");
      continue;
    }
    // Abort is seen in every phase of the listing request, not only in a download. A 4xx reply
    // (no such game) is a listing the server refuses: rejected, as its error page always was.
    ListingResult result;
    result.replyStatus = transfer.replyStatus;
    if (transfer.cancelled) {
      result.code = UPDATE_ABORTED;
    } else if (transfer.replyStatus >= 400 && transfer.replyStatus <= 499) {
      result.cause = ServerCause::GameNotPublished;
    } else {
      result.code = UPDATE_NO_CONNECTION;
      result.cause = CauseOfFailureSide(transfer.side);
    }
    context.listing.clear();
    return result;
  }
}

ListingBody ListingFromServer(const std::string& gameName, ProgressBoard& board) {
  return [gameName, &board](const std::function<bool(std::string_view)>& take) {
    // Our clients read a listing of any size, in the open form where the server has it; a server
    // that knows only the extended form answers with that, and files are fetched one by one.
    const std::string query = ListingQuery(gameName, names::kPlatform, kPackedForm);
    std::int64_t received = 0;
    const RunLogTimer timer;
    // The times of the first piece and of the end measure the line for the pack's ranges.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point sent = Clock::now();
    std::optional<Clock::time_point> first;
    std::uint64_t rest = 0;
    const auto timed = [&](std::string_view piece) {
      if (first) {
        rest += piece.size();
      } else {
        first = Clock::now();
      }
      return take(piece);
    };
    // With downloads in parallel, the listing goes on a kept connection too: the first download
    // then finds it open instead of waiting a round trip for one of its own.
    ServerConnection& connection = GetServerConnection();
    const bool kept = connection.hConnect && ParallelDownloads() > 1;
    if (kept) connection.hConnect->SetPersistent(true);
    const TransportStatus status =
        StreamUpdateScript(connection, Get, query.c_str(), REQUEST_CONTEXT, timed, received, TransferControlOf(board));
    if (kept) connection.hConnect->SetPersistent(false);
    ListingTransfer transfer;
    transfer.complete = status == Success;
    transfer.received = static_cast<std::uint64_t>(received);
    if (first) transfer.line = LineSample{*first - sent, Clock::now() - *first, rest};
    if (!transfer.complete) {
      transfer.replyStatus = LastReplyStatus();
      transfer.cancelled = WasCancelled(board);
      transfer.side = LastFailureSide();
    }
    const std::string reply = transfer.replyStatus != 0 ? " (HTTP " + std::to_string(transfer.replyStatus) + ")" : "";
    LogStep("listing request: " + std::string(StatusName(status)) + reply + ", " + std::to_string(received) + " bytes",
            timer);
    return transfer;
  };
}
