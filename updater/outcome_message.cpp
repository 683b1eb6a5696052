/*
 * Turns a run's outcome into the text shown to the player. KnownCause picks one cause in order: a
 * local fault, then a server cause, then an unverified update. The three public functions put that
 * cause in place of, or together with, stock messages, depending on whether the game exists and
 * whether files are missing.
 */
#include "updater/outcome_message.h"

namespace {

// A status of 0 means no reply was received, so nothing is added; 503 gives " (HTTP 503)".
std::wstring ReplyOf(int status) {
  return status != 0 ? L" (HTTP " + std::to_wstring(status) + L")" : L"";
}

constexpr const wchar_t* kTryLater = L"Please try again later; if this goes on, tell the game's publisher.";

// The sentences that tell a cause the run knows and what to do about it; empty when it knows none
// beyond a network that cannot be reached.
std::wstring KnownCause(const RunOutcome& outcome) {
  // A local fault takes precedence over every server cause and is shown as it stands.
  if (!outcome.localFault.empty()) return outcome.localFault;
  const std::wstring file = L"\"" + outcome.causeFile + L"\"";
  switch (outcome.serverCause) {
    case ServerCause::NotAnswering:
      return L"The game's update server is not answering" + ReplyOf(outcome.replyStatus) +
             L", although it can be reached. " + kTryLater;
    case ServerCause::GameNotPublished:
      return L"The update server does not publish this game" + ReplyOf(outcome.replyStatus) +
             L", and the game was not changed. Please check that the game was installed from its "
             L"publisher's own download; if it was, tell the publisher.";
    case ServerCause::FileNotOnServer:
      return L"The update server does not have the game file " + file + ReplyOf(outcome.replyStatus) + L". " +
             kTryLater;
    case ServerCause::OtherBytes:
      return L"The update server sent the game file " + file +
             L" with other content than its listing gives, and it was not installed. " + kTryLater;
    // An unreachable network has no sentence of its own; like no cause at all, it falls through to
    // the verification check.
    case ServerCause::NetworkDown:
    case ServerCause::None:
      break;
  }
  if (outcome.unverified) {
    return L"The update could not be verified: what the update server sent is not what the game's "
           L"publisher signed, and none of it was installed. " +
           std::wstring(kTryLater);
  }
  return {};
}

constexpr const wchar_t* kSinglePlayerOnly =
    L"You will only be able to play in Single Player Mode. To play online and check for free game "
    L"updates, close the game and launch it again later.";

}  // namespace

std::wstring FailedRunMessage(const RunOutcome& outcome) {
  const std::wstring cause = KnownCause(outcome);
  // Without a known cause, the stock kCorruptedMessage is shown.
  return cause.empty() ? kCorruptedMessage : cause;
}

std::wstring NoServerMessage(const RunOutcome& outcome, bool gameExists) {
  const std::wstring cause = KnownCause(outcome);
  // With no game installed, missing files are not reported, and a known cause is followed by the
  // line that nothing could be installed.
  if (!gameExists) return cause.empty() ? kCannotInstallMessage : cause + L"\nUnable to download and install game.";
  // With files missing, the count and one file name come before the cause.
  if (outcome.missingFiles > 0) return MissingFilesMessage(outcome, cause);
  return cause.empty() ? kSinglePlayerMessage : cause + L"\n" + kSinglePlayerOnly;
}

std::wstring MissingFilesMessage(const RunOutcome& outcome, const std::wstring& cause) {
  const std::wstring name = L"\"" + outcome.missingFile + L"\"";
  const bool one = outcome.missingFiles == 1;
  // One missing file is named alone; with 3 missing the text reads "3 game files could not be
  // downloaded ("x" and 2 more)".
  const std::wstring what = one ? L"A game file could not be downloaded (" + name + L"), and the game cannot start without it."
                                : std::to_wstring(outcome.missingFiles) + L" game files could not be downloaded (" + name +
                                      L" and " + std::to_wstring(outcome.missingFiles - 1) +
                                      L" more), and the game cannot start without them.";
  if (!cause.empty()) return what + L"\n" + cause;
  // Without a known cause, the player is told to check the connection and start again.
  return what + L" Please check your Internet connection and start the game again.";
}
