// The aggregator store's file, its times, and the small text rules the connectors share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop_test_support.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/connectors/raw_files.hpp"
#include "src/connectors/url.hpp"
#include "src/simplefin/simplefin_client.hpp"
#include "support/temp_dir.hpp"

namespace dkt::desktop {
namespace {

namespace fs = std::filesystem;
using dkt::test::read_file;
using dkt::test::write_file;

using testing::error_of;

// Dereferences without a check, so it takes only text the parser accepts.
Instant at(const char* text) {
  return *parse_rfc3339(text);
}

// A Plaid record with every field, one of its accounts lacking mask and kind, beside a SimpleFIN
// record with no accounts, cursor or sync time.
TEST(AggregatorStore, WritesTheFileFormInFieldOrderLeavingAbsentValuesOut) {
  dkt::test::TempDir tmp;
  ItemRecord plaid;
  plaid.item_id = "item-1";
  plaid.institution_name = "Caisse Populaire \xc3\x89rable";
  plaid.accounts = {{"acc-1", "Chequing", "0042", "checking"}, {"acc-2", "Card", {}, {}}};
  plaid.cursor = "c-9";
  plaid.last_synced_at = at("2025-03-01T14:05:09.123456Z");
  plaid.connected_at = at("2025-03-01T14:00:00Z");
  ItemRecord simplefin;
  simplefin.aggregator = AggregatorKind::simplefin;
  simplefin.item_id = "simplefin_bank_example_com";
  simplefin.institution_name = "Bank";
  // Fractions come out in groups of three digits, as few as the value needs: the six digits above
  // stay six, and this half second is written as .500.
  simplefin.connected_at = at("2025-03-02T00:00:00.5Z");

  save_aggregator_state({plaid, simplefin}, tmp.path());
  EXPECT_EQ(read_file(tmp / "aggregators.json"),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"aggregator\": \"plaid\",\n"
            "      \"item_id\": \"item-1\",\n"
            "      \"institution_name\": \"Caisse Populaire \xc3\x89rable\",\n"
            "      \"accounts\": [\n"
            "        {\n"
            "          \"id\": \"acc-1\",\n"
            "          \"name\": \"Chequing\",\n"
            "          \"mask\": \"0042\",\n"
            "          \"kind\": \"checking\"\n"
            "        },\n"
            "        {\n"
            "          \"id\": \"acc-2\",\n"
            "          \"name\": \"Card\"\n"
            "        }\n"
            "      ],\n"
            "      \"cursor\": \"c-9\",\n"
            "      \"last_synced_at\": \"2025-03-01T14:05:09.123456Z\",\n"
            "      \"connected_at\": \"2025-03-01T14:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"aggregator\": \"simplefin\",\n"
            "      \"item_id\": \"simplefin_bank_example_com\",\n"
            "      \"institution_name\": \"Bank\",\n"
            "      \"accounts\": [],\n"
            "      \"connected_at\": \"2025-03-02T00:00:00.500Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The save writes the .tmp name and renames it over the target, so none is left behind after it
  // succeeds.
  EXPECT_FALSE(fs::exists(tmp / "aggregators.json.tmp"));

  // Loading the file and formatting it again gives the same bytes, so a load followed by a save
  // changes nothing.
  AggregatorState back = load_aggregator_state(tmp.path());
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_EQ(aggregator_state_text(back.items), read_file(tmp / "aggregators.json"));

  // An empty list still writes the items key, holding an empty array.
  save_aggregator_state({}, tmp.path());
  EXPECT_EQ(read_file(tmp / "aggregators.json"), "{\n  \"items\": []\n}");
}

TEST(AggregatorStore, ReadsMissingAndNullValuesAsAbsentAndIgnoresUnknownKeys) {
  dkt::test::TempDir tmp;
  // A folder with no file loads as an empty state, not as an error.
  EXPECT_TRUE(load_aggregator_state(tmp.path()).items.empty());
  // Nulls, an unknown key in an item, an unknown top-level key and times with offsets, side by
  // side.
  write_file(tmp / "aggregators.json", R"({"items": [{"aggregator": "plaid", "item_id": "i",
      "institution_name": "B", "extra": 1, "cursor": null,
      "connected_at": "2025-03-01T10:00:00+02:00"},
      {"aggregator": "simplefin", "item_id": "s", "institution_name": "S",
       "accounts": [{"id": "a", "name": "N", "mask": null}],
       "last_synced_at": "2025-03-01T23:30:00.25-05:00",
       "connected_at": "2025-03-01T08:00:00Z"}], "other": true})");
  auto items = load_aggregator_state(tmp.path()).items;
  ASSERT_EQ(items.size(), 2u);
  // A missing accounts key reads as an empty list, and a null cursor as absent.
  EXPECT_TRUE(items[0].accounts.empty());
  EXPECT_FALSE(items[0].cursor);
  EXPECT_FALSE(items[0].last_synced_at);
  // 10:00 at +02:00 is stored as 08:00 UTC, the only form written back.
  EXPECT_EQ(format_rfc3339(items[0].connected_at), "2025-03-01T08:00:00Z");
  EXPECT_FALSE(items[1].accounts[0].mask);
  // 23:30 at -05:00 is five hours later in UTC, past midnight at 04:30 the next day, and the .25
  // fraction is written as .250.
  EXPECT_EQ(format_rfc3339(*items[1].last_synced_at), "2025-03-02T04:30:00.250Z");
  // Replies use the file's field order and also leave absent values out.
  EXPECT_EQ(
      reply_item_records(items).dump(),
      R"([{"aggregator":"plaid","item_id":"i","institution_name":"B","accounts":[],)"
      R"("connected_at":"2025-03-01T08:00:00Z"},{"aggregator":"simplefin","item_id":"s",)"
      R"("institution_name":"S","accounts":[{"id":"a","name":"N"}],)"
      R"("last_synced_at":"2025-03-02T04:30:00.250Z","connected_at":"2025-03-01T08:00:00Z"}])");
}

TEST(AggregatorStore, KeepsAnUndecodableFileAsideInsteadOfLettingTheNextSaveDestroyIt) {
  // Each text fails differently: not JSON, text after the object, a record without connected_at,
  // an aggregator name that differs only in case, a time that does not parse, and 100000 levels of
  // nesting.
  const std::vector<std::string> broken = {
      "not json",
      R"({"items": []} trailing)",
      R"({"items": [{"aggregator": "plaid", "item_id": "i", "institution_name": "B"}]})",
      R"({"items": [{"aggregator": "Plaid", "item_id": "i", "institution_name": "B",
                     "connected_at": "2025-03-01T00:00:00Z"}]})",
      R"({"items": [{"aggregator": "plaid", "item_id": "i", "institution_name": "B",
                     "connected_at": "2025-03-01 noon"}]})",
      R"({"items": [{"aggregator": "plaid", "item_id": "i", "institution_name": "B",
                     "connected_at": "2025-03-01T00:00:00Z", "note": )" +
          std::string(100000, '[') + std::string(100000, ']') + "}]}",
  };
  // A fresh folder for each case, so exactly one set-aside copy can be counted.
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    dkt::test::TempDir tmp;
    write_file(tmp / "aggregators.json", text);
    ::testing::internal::CaptureStderr();
    // The load returns no items rather than throwing; stderr is captured to check it names where
    // the file went.
    AggregatorState state = load_aggregator_state(tmp.path());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.items.empty());

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("aggregators.json.unreadable-")) {
        aside.push_back(e.path());
      }
    }
    // Exactly one copy is set aside, and it keeps the original bytes.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_NE(said.find("kept it as " + aside[0].string()), std::string::npos) << said;

    ItemRecord fresh;
    fresh.item_id = "new";
    fresh.institution_name = "N";
    // The next save writes a new aggregators.json, leaves the set-aside copy untouched, and its
    // one record loads back.
    save_aggregator_state({fresh}, tmp.path());
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_EQ(load_aggregator_state(tmp.path()).items.size(), 1u);
  }
}

TEST(AggregatorStore, FailuresNameTheStepAndLeaveTheStoreAlone) {
  dkt::test::TempDir tmp;
  // This text makes the load throw with the read step named, instead of setting the file aside,
  // and the file keeps its bytes.
  write_file(tmp / "aggregators.json", "{\"items\": []}\xff");
  EXPECT_EQ(error_of([&] { load_aggregator_state(tmp.path()); }), "read aggregators.json");
  EXPECT_EQ(read_file(tmp / "aggregators.json"), "{\"items\": []}\xff");

  // A data folder that is a file, then a folder in the target's place.
  dkt::test::TempDir a;
  // A plain file where the data folder should be makes the first step, the .tmp write, fail.
  write_file(a / "data", "");
  EXPECT_EQ(error_of([&] { save_aggregator_state({}, a / "data"); }), "write aggregators.json.tmp");
  // A data folder that is not there is not made anew around the store.
  EXPECT_EQ(error_of([&] { save_aggregator_state({}, a / "gone" / "data"); }),
            "write aggregators.json.tmp");
  EXPECT_FALSE(fs::exists(a / "gone"));
  dkt::test::TempDir b;
  // A non-empty directory at the target name lets the .tmp write succeed but makes the rename
  // fail, and the directory and its content survive.
  fs::create_directories(b / "aggregators.json" / "x");
  EXPECT_EQ(error_of([&] { save_aggregator_state({}, b.path()); }), "rename aggregators.json");
  EXPECT_TRUE(fs::is_directory(b / "aggregators.json" / "x"));
}

TEST(AggregatorStore, RemovesEveryRecordWithTheIdWhateverItsService) {
  AggregatorState state;
  for (auto [kind, id] : {std::pair{AggregatorKind::plaid, "shared"},
                          {AggregatorKind::plaid, "keep-1"},
                          {AggregatorKind::simplefin, "shared"},
                          {AggregatorKind::simplefin, "keep-2"}}) {
    ItemRecord r;
    r.aggregator = kind;
    r.item_id = id;
    state.items.push_back(r);
  }
  // find returns the first record with the id in list order, whatever its service.
  EXPECT_EQ(find_item_record(state.items, "shared"), &state.items[0]);
  // Both records named shared go, and the rest keep their order.
  remove_item_record(state, "shared");
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[0].item_id, "keep-1");
  EXPECT_EQ(state.items[1].item_id, "keep-2");
  EXPECT_EQ(find_item_record(state.items, "shared"), nullptr);
}

TEST(ConnectorTimes, Rfc3339ReadsOffsetsAndWritesTheDigitsTheValueNeeds) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Lower-case t and z are accepted; .1 becomes .100; nine fraction digits stay nine; 00:30 at
  // +01:00 goes back to 23:30 the day before; 20:00 at -05:30 goes forward past midnight into the
  // next year. Refused: day 30 of February, no offset, an offset without its colon, hour 24, a dot
  // with no digits.
  const Case cases[] = {
      {"2025-03-01T14:05:09Z", "2025-03-01T14:05:09Z"},
      {"2025-03-01t14:05:09.1z", "2025-03-01T14:05:09.100Z"},
      {"2025-03-01T14:05:09.000123Z", "2025-03-01T14:05:09.000123Z"},
      {"2025-03-01T14:05:09.123456789Z", "2025-03-01T14:05:09.123456789Z"},
      {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00Z"},
      {"2024-12-31T20:00:00-05:30", "2025-01-01T01:30:00Z"},
      {"2025-02-30T00:00:00Z", nullptr},
      {"2025-03-01T14:05:09", nullptr},
      {"2025-03-01T14:05:09+0100", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T14:05:09.Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_rfc3339(c.in);
    // ASSERT ends the case when acceptance differs, so format_rfc3339 only ever gets a parsed
    // value.
    ASSERT_EQ(t.has_value(), c.out != nullptr);
    if (t) {
      EXPECT_EQ(format_rfc3339(*t), c.out);
    }
  }
  // utc_stamp drops separators and the fraction, cutting .9 rather than rounding it up.
  EXPECT_EQ(utc_stamp(at("2025-03-14T09:30:15.9Z")), "2025-03-14T093015");
  EXPECT_EQ(month_key(at("2025-03-14T09:30:15Z")), "2025-03");
  EXPECT_EQ(month_of_unix_seconds(1706745599), "2024-01");  // last second of January 2024
  EXPECT_EQ(month_of_unix_seconds(1706745600), "2024-02");
  // One second before zero falls in the month before; both int64 extremes give nullopt instead of
  // a wrapped month.
  EXPECT_EQ(month_of_unix_seconds(-1), "1969-12");
  EXPECT_EQ(month_of_unix_seconds(INT64_MAX), std::nullopt);
  EXPECT_EQ(month_of_unix_seconds(INT64_MIN), std::nullopt);
}

TEST(ConnectorText, FileNameIdsKeepLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(file_name_id("bank.example.com"), "bank_example_com");
  EXPECT_EQ(file_name_id("First Bank"), "First_Bank");
  // Both non-ASCII characters around the space are kept byte for byte, while the slash and the
  // three-byte symbol each become one underscore, so replacement works per character, not per
  // byte.
  EXPECT_EQ(file_name_id("Caf\xc3\xa9 \xd9\xa3/\xe2\x82\xac"), "Caf\xc3\xa9_\xd9\xa3__");
  // The dots and the slash each become an underscore, so no path step survives into the name.
  EXPECT_EQ(file_name_id("../x"), "___x");
}

TEST(RawFiles, AreWrittenWholeAndNeverReplaceAnEarlierDownload) {
  dkt::test::TempDir tmp;
  Value doc = {{"b", Value::array()}, {"a", "\xc3\xa9"}};
  auto first = write_raw_file(tmp.path(), "2025-03", "plaid_x_2025-03-14T093015", ".json", doc);
  // Each write with a stem already taken gets -2 instead of replacing the file; the .removed.json
  // suffix makes a different name, so it keeps the plain stem.
  auto second = write_raw_file(tmp.path(), "2025-03", "plaid_x_2025-03-14T093015", ".json", doc);
  auto removed =
      write_raw_file(tmp.path(), "2025-03", "plaid_x_2025-03-14T093015", ".removed.json", doc);
  EXPECT_EQ(first, tmp / "raw/2025-03/plaid_x_2025-03-14T093015.json");
  EXPECT_EQ(second, tmp / "raw/2025-03/plaid_x_2025-03-14T093015-2.json");
  EXPECT_EQ(removed, tmp / "raw/2025-03/plaid_x_2025-03-14T093015.removed.json");
  // Keys keep insertion order, b before a, with a two-space indent.
  EXPECT_EQ(read_file(first), "{\n  \"b\": [],\n  \"a\": \"\xc3\xa9\"\n}");
  // Three entries shows no temporary file stays beside the downloads.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "raw/2025-03"), {}), 3);

  // A plain file where the month folder goes makes the write fail, and the system's error text is
  // passed through.
  write_file(tmp / "raw" / "2025-04", "a file where the month folder goes");
  EXPECT_EQ(error_of([&] { write_raw_file(tmp.path(), "2025-04", "s", ".json", doc); }),
            "Not a directory (os error 20)");
}

// A data folder gone since the sync looked (its drive pulled) is not made again.
TEST(RawFiles, AreNeverWrittenIntoADataFolderThatIsGone) {
  dkt::test::TempDir tmp;
  const fs::path data = tmp / "data";
  // The month folders under raw are made as needed, but a missing data folder is reported with the
  // message for a missing folder.
  EXPECT_EQ(error_of([&] { write_raw_file(data, "2025-03", "s", ".json", Value::object()); }),
            testing::missing_folder_message(data));
  EXPECT_FALSE(fs::exists(data));
}

TEST(ConnectorText, SetupTokensMustBeStrictStandardBase64) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A valid input decodes to exactly the given text; any departure from strict standard form gives
  // nullopt, never a partial decode.
  const std::vector<Case> cases = {
      {"aHR0cHM6Ly94", "https://x"},
      {"aHR0cHM6Ly94eQ==", "https://xy"},
      {"aHR0cHM6Ly94eXo=", "https://xyz"},
      {"aHR0cHM6Ly94eQ", std::nullopt},    // padding left out
      {"aHR0cHM6Ly94eR==", std::nullopt},  // bits past the data not zero
      {"aHR0cHM6\nLy94", std::nullopt},    // a line break inside
      {"aHR0cHM6Ly9-eQ==", std::nullopt},  // the URL-safe alphabet
      {"aHR0=HM6Ly94", std::nullopt},      // padding in the middle
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64_strict(c.in), c.out);
  }
}

TEST(ConnectorText, CredentialsTravelOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    Url::Form form;
    bool safe;
  };
  const Case cases[] = {
      {"https://user:pw@bridge.example/simplefin", Url::Form::hierarchical, true},
      {"http://bridge.example/simplefin", Url::Form::hierarchical, false},
      {"http://127.0.0.1:8080/claim", Url::Form::hierarchical, true},
      {"http://127.example.com/claim", Url::Form::hierarchical, false},
      {"http://localhost/claim", Url::Form::hierarchical, true},
      {"http://[::1]:9/claim", Url::Form::hierarchical, true},
      {"ftp://bridge.example/", Url::Form::hierarchical, false},
      {"mailto:someone@example.com", Url::Form::opaque, false},
      {"bridge.example/simplefin", Url::Form::invalid, false},
      {"not a url", Url::Form::invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Url::form(c.url), c.form);
    auto url = Url::parse(c.url);
    // A URL that does not parse counts as unsafe, which the url && covers for the invalid forms.
    EXPECT_EQ(url && url->safe_for_credentials(), c.safe);
  }
}

}  // namespace
}  // namespace dkt::desktop
