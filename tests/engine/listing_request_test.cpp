// What the listing request takes as a listing at all: a body without any directory header (a
// portal's or a proxy's page) is a server that cannot be used now, not a broken listing.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/engine_entry.h"

namespace {

TEST(ListingRequest, ABodyIsAListingOnlyWithADirectoryHeader) {
  const std::pair<std::string, bool> rows[] = {
      {"", false},
      {"<html><body>Please log in</body></html>\n", false},
      {"dir:", false},            // four bytes: not a header
      {"x dir:base,1\n", false},  // not at a line's start
      {"dir:base,1\n", true},
      {"dir:,1", true},
      {"DiR:base,x\n", true},     // a header by its prefix, even a broken one
      {"<p>\r\ndir:base,1", true},
      {"<p>\rdir:base,1", true},
      {std::string("<p>\0dir:base,1", 14), true},
  };
  for (const auto& [body, expected] : rows) {
    SCOPED_TRACE(body);
    EXPECT_EQ(testsupport::HasDirectoryHeader(body.data(), body.size()), expected);
  }
}

}  // namespace
