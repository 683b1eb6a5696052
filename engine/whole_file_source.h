#pragma once
// A listed file's bytes from one request to the update server for the whole file, or for the rest
// of a kept partial file (by a byte range, only from the same version of it). A transfer the
// network cuts is asked for again after a pause, for the bytes it lacks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_source.h"
#include "engine/progress_board.h"

// Bytes asked for in one read of a download.
inline constexpr std::uint32_t kDownloadChunkSize = 10240;

class WholeFileSource : public FileSource {
 public:
  // The file `name` listed under directory `dirName` of the game `gameName`; `listedSize` when the
  // listing gives it. Progress and Abort go through `board`.
  WholeFileSource(const std::string& gameName, const std::string& dirName, const std::string& name,
                  std::optional<std::uint64_t> listedSize, ProgressBoard& board);

  SourceResult Fill(FileDestination& destination) override;
  std::string Describe() const override { return "GET " + m_objectPath; }
  std::int64_t AnnouncedSize() const override { return m_announced; }

 private:
  // Body: the reply's body is to be read. StartAgain: the file starts again with a plain request.
  // Settled: m_state says how it ended.
  enum class Reply { Body, StartAgain, Settled };
  // Where a transfer stands; Cut: the network ended it early, and it is tried again.
  enum class State { Going, Aborted, LocalFailure, Refused, Cut };

  Reply Request(FileDestination& destination);
  void ReadBody(FileDestination& destination);
  // After a cut: true when the file is tried again after a pause.
  bool RetryAfterCut(FileDestination& destination);
  SourceResult Result() const;

  ProgressBoard& m_board;
  const std::string m_name;
  const std::optional<std::uint64_t> m_listedSize;
  const std::string m_objectPath;
  State m_state = State::Going;
  bool m_keepForLater = false;    // cut more often than it is retried
  int m_attempt = 0;              // retries so far
  std::int64_t m_announced = -1;  // the whole file's size as the server gave it
  std::wstring m_localFault;
  std::vector<char> m_chunk;
};
