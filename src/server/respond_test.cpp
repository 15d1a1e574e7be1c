/*
 * Runs parseMessageID over a table of texts and expected ids: plain and signed numbers, text that
 * must give 0, and values at and one past both ends of the 64-bit range.
 */
#include "server/respond.h"

#include <gtest/gtest.h>

#include <limits>

namespace nolt::server {
namespace {

TEST(ParseMessageID, NumbersBoundsAndEverythingElse) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"42", 42},          {"-7", -7},          {"+5", 5},           {"007", 7},
      {"", 0},             {"abc", 0},          {"12abc", 0},        {" 1", 0},
      {"1.5", 0},          {"-", 0},            {"+-1", 0},          {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},            {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},           {"-9223372036854775809", kMin},
  };
  // The quotes in the failure text keep cases such as "" and " 1" readable.
  for (const auto& c : cases) EXPECT_EQ(parseMessageID(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace nolt::server
