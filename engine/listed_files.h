#pragma once
// The files one folder of a listing names: each name held once in a NameSet, beside a fixed-size
// record of its digest and listed fields. A first install may list 100,000 files, where a map of
// strings and a struct of optional fields cost some 250 bytes a file; this costs about 90.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/md5_value.h"
#include "protocol/listing_form.h"
#include "protocol/name_set.h"

class ListedFiles {
 public:
  // `name` is listed with `digest` from now on. Its fields change only when `fields` are given: a
  // later line without them leaves those of an earlier one.
  void Set(std::string_view name, const Md5Value& digest, const std::optional<ExtendedFileFields>& fields = std::nullopt);
  // Only the fields of `name`, whether or not it is listed.
  void SetFields(std::string_view name, const ExtendedFileFields& fields);
  // `name` is no longer listed; fields it had stay readable by FieldsOf.
  void Erase(std::string_view name);

  // The listed digest of `name`; nothing when it is not listed. Stays where it is while the store
  // lives.
  const Md5Value* Find(std::string_view name) const;
  // The fields last given for `name`, when any were.
  std::optional<ExtendedFileFields> FieldsOf(std::string_view name) const;
  // How many names are listed.
  std::size_t size() const { return m_listed; }
  bool empty() const { return m_listed == 0; }

  // Each listed file by its index, in the order of its name's bytes.
  std::vector<std::uint32_t> InNameOrder() const;
  // Each listed file's index, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (std::uint32_t i = 0; i < m_records.size(); ++i) {
      if (m_records[i].listed) visit(i);
    }
  }
  std::string_view Name(std::uint32_t index) const { return m_names.Name(index); }
  const Md5Value& Digest(std::uint32_t index) const { return m_records[index].digest; }
  std::optional<ExtendedFileFields> Fields(std::uint32_t index) const;

 private:
  struct Record {
    Md5Value digest;
    bool listed = false;
    bool hasFields = false;
    bool hasPackOffset = false;
    std::uint64_t size = 0;
    std::uint64_t packOffset = 0;
    Sha256Digest sha256{};
  };
  Record& RecordOf(std::string_view name);

  NameSet m_names;
  std::deque<Record> m_records;                  // by the name's index; a deque never moves them
  std::map<std::uint32_t, Sha256Digest> m_maps;  // the few files whose line names a chunk map
  std::size_t m_listed = 0;
};
