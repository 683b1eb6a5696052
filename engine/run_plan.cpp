#include "engine/run_plan.h"

#include <map>
#include <optional>
#include <string_view>

#include "common/names.h"
#include "common/text.h"
#include "common/ascii_case.h"

namespace {

// The Updater's own files, which the self-update fetches whether or not they are outdated.
bool IsSelfUpdateName(const std::string& name) {
  const auto is = [&](const wchar_t* own) {
    const std::wstring_view wide(own);
    return name.size() == wide.size() && EqualsIgnoringAsciiCase(std::wstring_view(ToWide(name)), wide);
  };
  return is(names::kUpdaterFile) || is(names::kSettingsFile);
}

}  // namespace

ListingReader::Triage TriageByDigest(DigestCache& digests) {
  // Each file is looked at once, as its line arrives: a current file leaves no entry behind, and
  // a file the player changes later in the run keeps no stale digest in the record (SaveRecord
  // drops an entry whose file's identity changed), so the next run looks again.
  return [&digests](const std::vector<ListingReader::Line>& lines, std::vector<ListingReader::Use>& uses) {
    const std::vector<std::optional<Md5Value>> local =
        digests.DigestAll(lines.size(), [&](std::size_t i) -> const std::string& { return lines[i].name; });
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool outdated = !local[i] || !lines[i].digest.Valid() || !(*local[i] == lines[i].digest);
      uses[i] = outdated                          ? ListingReader::Use::Fetch
                : IsSelfUpdateName(lines[i].name) ? ListingReader::Use::Keep
                                                  : ListingReader::Use::Drop;
    }
  };
}

bool IsOutdated(DigestCache& digests, const Md5Value& digest, const std::string& fileName) {
  const std::optional<std::string> local = digests.Get(fileName);
  return !local || !digest.Matches(*local);
}

std::vector<PlannedFile> FetchOrder(const RunListing& listing) {
  std::vector<PlannedFile> files;
  std::size_t count = 0;
  for (const auto& dir : listing) count += dir->files.size();
  files.reserve(count);
  for (const auto& dir : listing) {
    for (const std::uint32_t index : dir->files.InNameOrder()) files.push_back(PlannedFile{dir.get(), index});
  }
  return files;
}

std::optional<std::uint64_t> BytesStillNeeded(const RunListing& listing, DigestCache& digests) {
  // The last entry of a name is the file the run ends with.
  std::map<std::string_view, PlannedFile> last;
  for (const auto& dir : listing) {
    dir->files.ForEach([&](std::uint32_t index) {
      const PlannedFile file{dir.get(), index};
      last.insert_or_assign(file.Name(), file);
    });
  }
  std::uint64_t needed = 0;
  for (const auto& [name, file] : last) {
    if (!IsOutdated(digests, file.Digest(), std::string(name))) continue;
    const std::optional<ExtendedFileFields> fields = file.Fields();
    if (!fields) return std::nullopt;
    needed += fields->size;
  }
  return needed;
}
