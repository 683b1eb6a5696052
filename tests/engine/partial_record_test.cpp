// The record beside a kept partial download: a whole record round-trips, anything else is not one.
#include <gtest/gtest.h>

#include <string>

#include "engine/partial_record.h"

namespace {

// A record whose MD5 text has uppercase letters and whose validator holds quotation marks, so the
// round trip has to keep both exactly as given.
const PartialRecord kRecord{"maps/b.map", "0123456789abcdef0123456789ABCDEF", 30720, "\"0123456789abcdef\""};

TEST(PartialRecord, WholeRecordsRoundTripAndNothingElseIsOne) {
  // The encoder answers with an optional, and it is empty when the record could not be decoded
  // again.
  const std::optional<std::string> bytes = EncodePartialRecord(kRecord);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(DecodePartialRecord(*bytes), kRecord);
  // A record with an empty validator is still whole and must come back equal.
  PartialRecord withoutValidator = kRecord;
  withoutValidator.validator.clear();
  EXPECT_EQ(DecodePartialRecord(*EncodePartialRecord(withoutValidator)), withoutValidator);

  const std::string whole = *bytes;
  const std::string header = "kestrune-partial 1\n";
  // Each text must decode to nothing: empty, missing its last newline, an extra line, version 2,
  // an empty name, a non-hex MD5, a negative, zero-led or over-64-bit byte count, fields out of
  // order, or a carriage return before a newline.
  for (const std::string& damaged : {
           std::string(),
           whole.substr(0, whole.size() - 1),                          // cut short
           whole + "more=1\n",                                         // a line more
           "kestrune-partial 2" + whole.substr(header.size() - 1),     // another version
           header + "name=\nmd5=0123456789abcdef0123456789abcdef\nbytes=1\nvalidator=\n",
           header + "name=a\nmd5=0123456789abcdef0123456789abcdeg\nbytes=1\nvalidator=\n",
           header + "name=a\nmd5=0123456789abcdef0123456789abcdef\nbytes=-1\nvalidator=\n",
           header + "name=a\nmd5=0123456789abcdef0123456789abcdef\nbytes=01\nvalidator=\n",
           header + "name=a\nmd5=0123456789abcdef0123456789abcdef\nbytes=99999999999999999999\nvalidator=\n",
           header + "md5=0123456789abcdef0123456789abcdef\nname=a\nbytes=1\nvalidator=\n",
           header + "name=a\r\nmd5=0123456789abcdef0123456789abcdef\nbytes=1\nvalidator=\n",
       }) {
    EXPECT_FALSE(DecodePartialRecord(damaged)) << damaged;
  }
  // What cannot be read back is never written.
  const auto with = [](auto change) {
    // This takes a copy of kRecord with one change, so each refused record differs from a good one
    // in a single field.
    PartialRecord record = kRecord;
    change(record);
    return record;
  };
  // A newline in the name, a CRLF in the validator that would start another line, a short MD5 and
  // an empty name each make the encoder refuse.
  for (const PartialRecord& bad : {with([](PartialRecord& r) { r.name = "a\nb"; }),
                                   with([](PartialRecord& r) { r.validator = "W/\"x\"\r\nSet-Cookie: y"; }),
                                   with([](PartialRecord& r) { r.md5 = "short"; }),
                                   with([](PartialRecord& r) { r.name.clear(); })}) {
    EXPECT_FALSE(EncodePartialRecord(bad)) << bad.name << " " << bad.md5;
  }
}

}  // namespace
