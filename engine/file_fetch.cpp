#include "engine/file_fetch.h"

#include <optional>

#include "common/ascii_case.h"
#include "common/files.h"
#include "common/run_log.h"
#include "engine/file_check.h"
#include "engine/local_fault.h"
#include "engine/whole_file_source.h"

namespace {

// How one file's fetch ended, as the run log names it.
enum class Outcome { NotCompleted, Completed, Aborted, LocalFailure, NotTheListedBytes, Refused };
constexpr const char* kOutcomeNames[] = {"not completed", "completed", "aborted", "local failure",
                                         "not the listed bytes", "not on the server"};

Outcome OutcomeOf(SourceOutcome outcome) {
  switch (outcome) {
    case SourceOutcome::Delivered:
      return Outcome::Completed;
    case SourceOutcome::Aborted:
      return Outcome::Aborted;
    case SourceOutcome::LocalFailure:
      return Outcome::LocalFailure;
    case SourceOutcome::Refused:
      return Outcome::Refused;
    case SourceOutcome::NotCompleted:
      break;
  }
  return Outcome::NotCompleted;
}

}  // namespace

FetchResult FetchFile(const FetchContext& context, const FileToFetch& file) {
  if (context.deltas && DeltaWanted(file.target, file.extended)) {
    DeltaSource source(context.gameName, file.dirName, file.name, file.target, *file.extended, context.board,
                       *context.deltas);
    // Checked by the SHA-256 its map was made for, computed as the bytes are written: no MD5 pass
    // on top of cutting the old copy.
    return FetchFileFrom(context, file, source, true);
  }
  const std::optional<std::uint64_t> listedSize =
      file.extended ? std::optional<std::uint64_t>(file.extended->size) : std::nullopt;
  WholeFileSource source(context.gameName, file.dirName, file.name, listedSize, context.board);
  return FetchFileFrom(context, file, source);
}

FetchResult FetchFileFrom(const FetchContext& context, const FileToFetch& file, FileSource& source, bool sha256) {
  std::optional<DownloadSlots::Lease> lease = context.slots.Acquire(file.name, file.digest.Text());
  if (!lease) return FetchResult{};
  const SlotHold hold(context.slots, lease->slot);
  return FetchFileInSlot(context, file, source, *lease, sha256);
}

FetchResult FetchFileInSlot(const FetchContext& context, const FileToFetch& file, FileSource& source,
                            const DownloadSlots::Lease& lease, bool sha256) {
  const std::string md5 = file.digest.Text();
  const RunLogTimer timer;
  ProgressBoard& board = context.board;
  const std::optional<std::uint64_t> listedSize =
      file.extended ? std::optional<std::uint64_t>(file.extended->size) : std::nullopt;
  const std::int64_t shownSize = listedSize ? static_cast<std::int64_t>(*listedSize) : -1;
  FileDestination destination(lease.slot, file.name, file.target, md5,
                              (context.verifySha256 || sha256) && file.extended, !context.downloadsOverlap);

  board.FileStarted(lease.slot, file.name, shownSize);
  // Counted once per file, whichever of the listing, a reply or the end of the file knew it first.
  if (listedSize) board.CountFileSize(file.name, static_cast<std::int64_t>(*listedSize));
  ClearFileFault();
  if (lease.kept && lease.kept->name == file.name &&
      EqualsIgnoringAsciiCase(std::string_view(lease.kept->md5), std::string_view(md5))) {
    if (destination.Resume(*lease.kept, listedSize)) {
      board.FileProgress(lease.slot, file.name, static_cast<std::int64_t>(destination.Position()), shownSize);
    } else {
      LogStep("partial download of " + file.name + " cannot be used; starting at byte 0");
    }
  }

  SourceResult filled = source.Fill(destination);
  Outcome outcome = OutcomeOf(filled.outcome);
  FetchResult result;
  bool moveFailed = false;
  if (outcome == Outcome::Completed) {
    // Only the listed bytes may replace a file.
    FileVerdict verdict = CheckFile(destination, file.digest, file.extended);
    if (verdict != FileVerdict::Listed && source.OfferAnotherWay()) {
      LogStep(source.Describe() + ": not the listed bytes; fetching " + file.name + " another way");
      destination.StartAgain();
      filled = source.Fill(destination);
      outcome = OutcomeOf(filled.outcome);
      if (outcome == Outcome::Completed) verdict = CheckFile(destination, file.digest, file.extended);
    }
    if (outcome != Outcome::Completed) {
      // The other way did not deliver: settled as any source's failure.
    } else if (verdict != FileVerdict::Listed) {
      outcome = Outcome::NotTheListedBytes;
      result.unverified = verdict == FileVerdict::Tampered;
      result.otherBytes = verdict == FileVerdict::Other;
    } else {
      moveFailed = !context.placer.Place(destination);
    }
  }

  // Settled: kept with its record for a later transfer, or nothing of it stays.
  if (outcome == Outcome::Aborted || filled.keepForLater) {
    destination.Keep();
  } else if (outcome != Outcome::Completed) {
    destination.Discard();
  }
  board.FileEnded(lease.slot, file.name);
  const std::int64_t announced = source.AnnouncedSize();
  LogStep(source.Describe() + ": " + kOutcomeNames[static_cast<int>(outcome)] + ", " +
              std::to_string(destination.Position()) + " of " + std::to_string(announced < 0 ? 0 : announced) +
              " bytes",
          timer);

  // A local cause of the failure is told to the player in its own words; the first one found.
  result.localFault = filled.localFault;
  if (result.localFault.empty() && (outcome == Outcome::LocalFailure || moveFailed)) {
    result.localFault = DescribeFileFault(LastFileFault());
  }
  switch (outcome) {
    case Outcome::Completed:
      result.code = moveFailed ? UPDATE_FAILED : UPDATE_DONE;
      break;
    case Outcome::Aborted:
      result.code = UPDATE_ABORTED;
      break;
    case Outcome::NotCompleted:
    case Outcome::NotTheListedBytes:
      // The server cannot be used now; the installed files are as they were.
      result.code = UPDATE_NO_CONNECTION;
      break;
    case Outcome::LocalFailure:
    case Outcome::Refused:
      result.code = UPDATE_FAILED;
      break;
  }
  if (result.code == UPDATE_DONE || result.code == UPDATE_ABORTED || result.code == UPDATE_NO_CONNECTION) {
    result.localFault.clear();
  }
  return result;
}
