// The update script's query: values as they travel, the two requests as our clients build them,
// and the parameters as the server reads them.
#include "protocol/query_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/extended_listing.h"
#include "protocol/packed_listing.h"

namespace {

// Characters that would split or end the query (space, %, &, #, +, =, ?) and those a request line
// cannot carry are percent-encoded in upper-case hex; "/", "~" and the punctuation in the last row
// pass unchanged.
TEST(QueryEncoding, EncodesWhatARequestLineCannotCarryAndNothingElse) {
  const std::pair<std::string, std::string> rows[] = {
      {"Alpha", "Alpha"},
      {"maps/level_1-final.v2~(copy).pak", "maps/level_1-final.v2~(copy).pak"},  // plain names as they are
      {"a b", "a%20b"},
      {"100%&#+=?", "100%25%26%23%2B%3D%3F"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x01\x7f\x80\xff", 4), "%01%7F%80%FF"},
      {"!$'()*,;:@[]", "!$'()*,;:@[]"},
  };
  for (const auto& [value, encoded] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(EncodeQueryValue(value), encoded);
  }
  // Every one of the 256 single bytes is encoded, and each output character is checked.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string encoded = EncodeQueryValue(std::string(1, static_cast<char>(byte)));
    // What goes out is only visible ASCII that a request line may carry.
    for (const char c : encoded) {
      // Accepted output excludes space, control characters, DEL, bytes above 0x7F and the listed
      // delimiters.
      EXPECT_TRUE(c > 0x20 && c < 0x7F && std::string("\"<>\\^`{|}").find(c) == std::string::npos) << byte;
    }
  }
}

TEST(ScriptQuery, TheRequestsOurClientsBuild) {
  // Without a form, the listing query carries no capability parameter.
  EXPECT_EQ(ListingQuery("Alpha Beta", "Win64"), "game=Alpha%20Beta&platform=Win64");
  EXPECT_EQ(ListingQuery("Alpha", "Linux", kExtendedForm), "game=Alpha&platform=Linux&listing=2");
  EXPECT_EQ(CapabilityParameter(kExtendedForm), "listing=2");
  // The classic form needs no parameter, so its capability text is empty.
  EXPECT_EQ(CapabilityParameter(kClassicForm), "");
  // The filename keeps its slash but its space is encoded.
  EXPECT_EQ(FileRequestTarget("Alpha", "WinXP", "base", "maps/a b.pak"),
            "/web/update.php?get=1&game=Alpha&platform=WinXP&dir=base&filename=maps/a%20b.pak");
}

// The form a capability value asks for: the latest one it reaches, and the classic listing for
// anything that is not a short plain number.
TEST(ScriptQuery, TheFormEachCapabilityValueAsksFor) {
  // Leading zeros are read ("002" asks for 2), and any value above 3 reaches the packed form. Yet
  // the ten-character "0000000002" falls back to classic while nine digits are accepted, and a
  // sign, a space or a trailing letter also gives classic.
  const std::pair<std::optional<std::string>, const ListingForm*> rows[] = {
      {std::nullopt, &kClassicForm}, {"", &kClassicForm},          {"0", &kClassicForm},
      {"1", &kClassicForm},          {"2", &kExtendedForm},        {"002", &kExtendedForm},
      {"3", &kPackedForm},           {"999999999", &kPackedForm},   {"0000000002", &kClassicForm},
      {"2x", &kClassicForm},         {"-2", &kClassicForm},        {" 2", &kClassicForm},
  };
  for (const auto& [value, form] : rows) {
    EXPECT_EQ(&ListingFormAskedFor(value), form) << value.value_or("(none)");
  }
}

TEST(ScriptQuery, WhatTheServerReadsFromTheParameters) {
  using Kind = ScriptRequest::Kind;
  struct Row {
    std::vector<std::pair<std::string, std::string>> parameters;
    Kind kind;
  };
  // A repeated parameter is accepted only when its values agree, an unknown one may repeat freely,
  // and get=2 or a missing dir, filename or platform is Malformed.
  const Row rows[] = {
      {{{"game", "A"}, {"platform", "Linux"}}, Kind::Listing},
      {{{"game", "A"}, {"platform", "Linux"}, {"game", "A"}}, Kind::Listing},  // query and body alike
      {{{"game", "A"}, {"platform", "Linux"}, {"game", "B"}}, Kind::Malformed},
      {{{"game", "A"}, {"platform", "Linux"}, {"other", "1"}, {"other", "2"}}, Kind::Listing},
      {{{"game", "A"}}, Kind::Malformed},
      {{{"get", "1"}, {"game", "A"}, {"platform", "Linux"}, {"dir", "d"}, {"filename", "f"}}, Kind::File},
      {{{"get", "2"}, {"game", "A"}, {"platform", "Linux"}, {"dir", "d"}, {"filename", "f"}}, Kind::Malformed},
      {{{"get", "1"}, {"game", "A"}, {"platform", "Linux"}, {"dir", "d"}}, Kind::Malformed},
  };
  for (const Row& row : rows) {
    ScriptQuery parameters;
    for (const auto& [name, value] : row.parameters) parameters.Add(name, value);
    // The parameter count serves to tell the failing row apart.
    EXPECT_EQ(parameters.Request().kind, row.kind) << row.parameters.size();
  }
  ScriptQuery file;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"get", "1"}, {"game", "A"}, {"platform", "Win64"}, {"dir", "d"}, {"filename", "sub/f"}}) {
    file.Add(name, value);
  }
  const ScriptRequest request = file.Request();
  EXPECT_EQ(request.game + "|" + request.platform + "|" + request.dir + "|" + request.fileName, "A|Win64|d|sub/f");
  ScriptQuery listing;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"game", "A"}, {"platform", "Linux"}, {"listing", "2"}}) {
    listing.Add(name, value);
  }
  // listing=2 makes the request ask for the extended form.
  EXPECT_EQ(listing.Request().form, &kExtendedForm);
}

}  // namespace
