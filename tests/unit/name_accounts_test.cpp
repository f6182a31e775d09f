/*
 * Checks same_statement, which takes two lists of statement_row_key values and says whether they
 * come from one account's statement, and the helpers that recognize copy-style account names.
 * Every case runs in both argument orders, so the answer must not depend on which list comes
 * first.
 */
#include "processing/month/name_accounts.hpp"

#include <gtest/gtest.h>

#include "processing/loaders/generic_csv.hpp"

namespace dkt {
namespace {

// The row text defaults to "SHOP", so most keys differ only in date and amount.
std::string key(const std::string& date, double amount, const std::string& text = "SHOP") {
  return statement_row_key(date, amount, text);
}

// Each case is an alternative download of the three november rows. Shared rows over the days both
// lists cover must be most of the rows. A row still matches if only its amount or only its text
// has since changed, but not both. Empty lists and lists over different days never match.
TEST(NameAccounts, SameStatementOverTheDaysBothCover) {
  const std::vector<std::string> november = {key("2026-11-01", 49.99, "GYM"),
                                             key("2026-11-03", 82.10), key("2026-11-07", 55.00)};
  struct Case {
    std::string name;
    std::vector<std::string> other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same rows", november, true},
      {"a later download overlapping two days",
       {key("2026-11-03", 82.10), key("2026-11-07", 55.00), key("2026-11-20", 9.00)},
       true},
      {"one row more over the same days",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-02", 3.00), key("2026-11-03", 82.10),
        key("2026-11-07", 55.00)},
       true},
      {"one row fewer", {key("2026-11-01", 49.99, "GYM"), key("2026-11-07", 55.00)}, true},
      {"a later download showing a charge set right since",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-03", 82.11), key("2026-11-07", 55.00)},
       true},
      {"a later download showing two charges set right since",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-03", 82.11), key("2026-11-07", 55.01)},
       true},
      {"most rows other than the original's",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-04", 83.00), key("2026-11-07", 56.00, "PUB")},
       false},
      {"a later download showing a merchant named anew since",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-03", 82.10, "METRO GROCER"),
        key("2026-11-07", 56.00, "PUB")},
       true},
      {"a merchant named anew and its charge set right",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-03", 82.11, "METRO GROCER"),
        key("2026-11-07", 56.00, "PUB")},
       false},
      {"another account sharing one payment",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-04", 120.00), key("2026-11-09", 16.99)},
       false},
      {"rows on the same days but none shared",
       {key("2026-11-02", 1.00), key("2026-11-05", 2.00)},
       false},
      {"days that do not overlap",
       {key("2026-10-01", 49.99, "GYM"), key("2026-10-31", 1.0)},
       false},
      {"no rows", {}, false},
      {"a repeated row counts twice",
       {key("2026-11-01", 49.99, "GYM"), key("2026-11-01", 49.99, "GYM"), key("2026-11-03", 82.10),
        key("2026-11-07", 55.00)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders are checked, so the answer cannot depend on which list comes first.
    EXPECT_EQ(same_statement(november, c.other), c.same);
    EXPECT_EQ(same_statement(c.other, november), c.same);
  }
  // The bank moves a charge's day by up to a week, keeping its text and amount.
  const std::vector<std::string> october = {
      key("2026-10-01", 10.00, "GYM"), key("2026-10-12", 20.00), key("2026-10-20", 5.00, "END")};
  // Moves the second october charge to the given day and amount, and swaps the third for a
  // different row.
  auto moved_to = [&](const std::string& day, double amount = 20.00) {
    return std::vector<std::string>{october[0], key(day, amount), key("2026-10-20", 6.00, "PUB")};
  };
  // A charge moved up to seven days still matches. From the 12th, the 19th and the 5th match while
  // the 20th and the 4th do not. A moved charge whose amount also changed does not match.
  const std::vector<Case> moved = {
      {"a charge moved a week on", moved_to("2026-10-19"), true},
      {"a charge moved eight days on", moved_to("2026-10-20"), false},
      {"a charge moved a week back", moved_to("2026-10-05"), true},
      {"a charge moved eight days back", moved_to("2026-10-04"), false},
      {"a charge moved and set right", moved_to("2026-10-15", 21.00), false},
      {"a charge moved, another dropped", {october[0], key("2026-10-16", 20.00)}, true},
      {"the first charge moved on, past the other's first day",
       {key("2026-10-03", 10.00, "GYM"), october[1], key("2026-10-20", 6.00, "PUB")},
       true},
      {"the first charge moved eight days on",
       {key("2026-10-09", 10.00, "GYM"), october[1], key("2026-10-20", 6.00, "PUB")},
       false},
  };
  for (const auto& c : moved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_statement(october, c.other), c.same);
    EXPECT_EQ(same_statement(c.other, october), c.same);
  }
  // Repeats count: one shared row of three is not most of them.
  EXPECT_FALSE(same_statement(
      {key("2026-11-01", 1.0), key("2026-11-01", 1.0), key("2026-11-01", 1.0)},
      {key("2026-11-01", 1.0), key("2026-11-01", 2.0, "CAFE"), key("2026-11-01", 3.0, "PUB")}));
}

// Copy names are the base plus "_(n)" with n at least 1, or "_-_copy", in either order or
// combined. "(0)", "(2024)", a missing underscore, a longer base and extra words after "copy" are
// all rejected.
TEST(NameAccounts, CopyAccountsOfABaseName) {
  struct Case {
    std::string account;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"export_(1)", true},        {"export_(12)", true},       {"export_-_copy", true},
      {"export_-_copy_(2)", true}, {"export_(1)_-_copy", true}, {"export", false},
      {"export_2024", false},      {"export_(2024)", false},    {"export_(0)", false},
      {"export(1)", false},        {"exports_(1)", false},      {"export_-_copy_of_march", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::copy_account_of(c.account, "export"), c.copy) << c.account;
  // The name is lower-cased, spaces become underscores and the extension is dropped. With true the
  // copy suffix stays; by default it is removed to give the base.
  EXPECT_EQ(detail::file_name_account("Export - Copy (2).csv", true), "export_-_copy_(2)");
  EXPECT_EQ(detail::file_name_account("Export - Copy (2).csv"), "export");
}

}  // namespace
}  // namespace dkt
