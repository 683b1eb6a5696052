/*
 * Holds a folder's listed names in a NameSet beside a deque of records at the same index; a listed
 * flag, not removal, marks what Erase drops, so indices and fields outlive it.
 */
#include "engine/listed_files.h"

#include <algorithm>

ListedFiles::Record& ListedFiles::RecordOf(std::string_view name) {
  const auto [index, added] = m_names.Insert(name);
  // The record appended for a new name is taken to sit at the index Insert gave that name.
  return added ? m_records.emplace_back() : m_records[index];
}

void ListedFiles::Set(std::string_view name, const Md5Value& digest, const std::optional<ExtendedFileFields>& fields) {
  Record& record = RecordOf(name);
  // Counted once per name, so listing a name again leaves m_listed unchanged, and a name erased
  // then listed again counts once more.
  if (!record.listed) ++m_listed;
  record.listed = true;
  record.digest = digest;
  if (fields) SetFields(name, *fields);
}

void ListedFiles::SetFields(std::string_view name, const ExtendedFileFields& fields) {
  Record& record = RecordOf(name);
  const std::uint32_t index = *m_names.Find(name);
  record.hasFields = true;
  record.size = fields.size;
  record.sha256 = fields.sha256;
  record.hasPackOffset = fields.packOffset.has_value();
  record.packOffset = fields.packOffset.value_or(0);
  // Chunk-map hashes live in a side map so the fixed record stays small; fields without one drop
  // any earlier entry.
  if (fields.mapSha256) {
    m_maps[index] = *fields.mapSha256;
  } else {
    m_maps.erase(index);
  }
}

void ListedFiles::Erase(std::string_view name) {
  const std::optional<std::uint32_t> index = m_names.Find(name);
  // Unknown or already erased names change nothing, so m_listed never drops twice for one name.
  if (!index || !m_records[*index].listed) return;
  m_records[*index].listed = false;
  --m_listed;
}

const Md5Value* ListedFiles::Find(std::string_view name) const {
  const std::optional<std::uint32_t> index = m_names.Find(name);
  return index && m_records[*index].listed ? &m_records[*index].digest : nullptr;
}

std::optional<ExtendedFileFields> ListedFiles::FieldsOf(std::string_view name) const {
  const std::optional<std::uint32_t> index = m_names.Find(name);
  if (!index) return std::nullopt;
  return Fields(*index);
}

std::optional<ExtendedFileFields> ListedFiles::Fields(std::uint32_t index) const {
  const Record& record = m_records[index];
  if (!record.hasFields) return std::nullopt;
  ExtendedFileFields fields;
  fields.size = record.size;
  fields.sha256 = record.sha256;
  if (record.hasPackOffset) fields.packOffset = record.packOffset;
  if (const auto map = m_maps.find(index); map != m_maps.end()) fields.mapSha256 = map->second;
  return fields;
}

std::vector<std::uint32_t> ListedFiles::InNameOrder() const {
  std::vector<std::uint32_t> order;
  order.reserve(m_listed);
  ForEach([&](std::uint32_t index) { order.push_back(index); });
  // Sorted by std::string_view comparison of the names' bytes; ForEach has already left out
  // unlisted records.
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) { return Name(a) < Name(b); });
  return order;
}
