// The Plaid request helper against loopback stand-ins for Plaid's two hosts.
#include "src/plaid/plaid_client.hpp"

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "src/plaid/plaid_records.hpp"
#include "support/bank_mock.hpp"
#include "support/messages_mock.hpp"

namespace dkt::desktop {
namespace {

using dkt::test::BankMock;
using dkt::test::RawResponder;
using nlohmann::json;
using testing::ScopedEnv;

using testing::error_of;

// Both Plaid hosts pointed at loopback servers for the scope.
struct PlaidHosts {
  BankMock production;
  BankMock sandbox;
  ScopedEnv production_url{"DKT_PLAID_PRODUCTION_URL", production.base_url()};
  ScopedEnv sandbox_url{"DKT_PLAID_SANDBOX_URL", sandbox.base_url()};
  // Setting no_proxy to the loopback address keeps requests to the loopback servers from going
  // through a proxy.
  ScopedEnv direct{"no_proxy", "127.0.0.1"};
};

// The sandbox flag in the credentials alone picks the host. Each loop pass answers on the chosen
// host only.
TEST(PlaidPost, SendsCredentialsAndCallKeysSortedToTheHostTheCredentialsChoose) {
  PlaidHosts hosts;
  for (bool sandbox : {false, true}) {
    BankMock& chosen = sandbox ? hosts.sandbox : hosts.production;
    chosen.answer("/item/get", {{"item", {{"institution_id", "ins_3"}}}, {"request_id", "r"}});
    PlaidCredentials credentials{"client-1", "secret-1", sandbox};
    auto reply = plaid_post<ItemGetResponse>(
        credentials, "/item/get", {{"access_token", "tok"}, {"options", {{"z", 1}, {"a", 2}}}});
    EXPECT_EQ(reply.institution_id, "ins_3");
  }
  // Each host received exactly one request, so no request went to the wrong host.
  ASSERT_EQ(hosts.production.requests().size(), 1u);
  ASSERT_EQ(hosts.sandbox.requests().size(), 1u);
  const auto seen = hosts.production.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/item/get");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), "ducatly-desktop/1.0");
  // The client id and secret are merged into the body, and keys are sorted at every depth:
  // "options" comes out as a then z.
  EXPECT_EQ(seen.body, R"({"access_token":"tok","client_id":"client-1","options":{"a":2,"z":1},)"
                       R"("secret":"secret-1"})");
}

TEST(PlaidPost, TurnsEachKindOfFailedAnswerIntoItsOneMessage) {
  PlaidHosts hosts;
  // This is 100000 nested brackets, used to check how the reply reader handles depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // Plaid's error_message is shown only when it is a string inside a JSON object reply. Any other
  // failed status gives the status line, with "<unknown status code>" for 599. A 200 reply that is
  // not JSON, lacks "item", mistypes a field, repeats a key or nests too deep gives the parse
  // message.
  const std::vector<Case> cases = {
      {400, R"({"error_message": "the client id is wrong", "error_code": "X"})",
       "the client id is wrong"},
      {400, R"({"error_code": "X"})", "Plaid /item/get returned HTTP 400 Bad Request"},
      {400, R"({"error_message": 7})", "Plaid /item/get returned HTTP 400 Bad Request"},
      {400, "<html>bad</html>", "Plaid /item/get returned HTTP 400 Bad Request"},
      {500, R"(["error_message"])", "Plaid /item/get returned HTTP 500 Internal Server Error"},
      {599, "", "Plaid /item/get returned HTTP 599 <unknown status code>"},
      {200, "<html>ok</html>", "parse Plaid response JSON"},
      {200, R"({"request_id": "r"})", "parse Plaid response JSON"},
      {200, R"({"item": {"institution_id": 5}})", "parse Plaid response JSON"},
      {200, R"({"item": {}, "item": {}})", "parse Plaid response JSON"},
      // Nested far deeper than any reader follows, an answer counts as unreadable.
      {200, R"({"item": {"institution_id": "ins_3", "extra": )" + deep + "}}",
       "parse Plaid response JSON"},
      {400, R"({"error_message": "deep", "extra": )" + deep + "}",
       "Plaid /item/get returned HTTP 400 Bad Request"},
  };
  PlaidCredentials credentials{"c", "s", false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    hosts.production.answer("/item/get", c.status, c.body);
    EXPECT_EQ(error_of([&] {
                plaid_post<ItemGetResponse>(credentials, "/item/get", {{"access_token", "t"}});
              }),
              c.message);
  }
  // A reply with keys the record does not name, and a null optional, decode.
  hosts.production.answer("/item/get", 200,
                          R"({"item": {"institution_id": null, "x": 1}, "y": 2})");
  // An explicit null for an optional field decodes as empty, and keys the record does not name are
  // ignored.
  EXPECT_FALSE(plaid_post<ItemGetResponse>(credentials, "/item/get", {}).institution_id);
}

TEST(PlaidPost, ABodyThatBreaksOffOrAHostThatRefusesIsNotAStatusMessage) {
  // The header promises 100 bytes but the connection carries fewer, so reading the body fails.
  RawResponder truncated(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error_message\"");
  dkt::test::RefusedPort refused;
  ScopedEnv direct("no_proxy", "127.0.0.1");
  PlaidCredentials credentials{"c", "s", true};
  {
    ScopedEnv host("DKT_PLAID_SANDBOX_URL", truncated.base_url());
    EXPECT_EQ(error_of([&] { plaid_post<json>(credentials, "/accounts/get", {}); }),
              "read response body");
  }
  ScopedEnv host("DKT_PLAID_SANDBOX_URL", refused.base_url());
  // A refused connection is reported by method and path, not as a status message.
  EXPECT_EQ(error_of([&] { plaid_post<json>(credentials, "/accounts/get", {}); }),
            "POST /accounts/get");
}

TEST(PlaidPost, PublishedHostsServeWhenNoOverrideIsSet) {
  ScopedEnv production("DKT_PLAID_PRODUCTION_URL", std::nullopt);
  // An unset override and an empty one both fall back to the published host.
  ScopedEnv sandbox("DKT_PLAID_SANDBOX_URL", "");
  EXPECT_EQ(plaid_base_url(false), "https://production.plaid.com");
  EXPECT_EQ(plaid_base_url(true), "https://sandbox.plaid.com");
}

TEST(PlaidRecords, TransactionsAndAccountsAreWrittenWithEveryKeyInOrder) {
  auto tx = PlaidTransaction::decode(json::parse(
      R"({"transaction_id": "t1", "account_id": "a1", "date": "2025-03-02", "amount": 12,
          "name": "Caf\u00e9", "merchant_name": null, "extra": [1]})"));
  // Every field is written in declared order, with absent ones as null. An integer amount of 12 is
  // written as 12.0, and "extra" is dropped.
  EXPECT_EQ(tx.value().dump(),
            R"({"transaction_id":"t1","account_id":"a1","date":"2025-03-02","amount":12.0,)"
            R"("name":"Café","merchant_name":null,"iso_currency_code":null,"pending":null,)"
            R"("payment_channel":null,"pending_transaction_id":null})");
  // A posted transaction names its pending form.
  auto posted = PlaidTransaction::decode(json::parse(
      R"({"transaction_id": "t2", "account_id": "a1", "date": "2025-03-03", "amount": 14.5,
          "pending": false, "pending_transaction_id": "t1"})"));
  EXPECT_EQ(posted.value()["pending_transaction_id"], "t1");
  auto account = PlaidAccount::decode(json::parse(R"({"account_id": "a1", "name": "Chq"})"));
  EXPECT_EQ(account.value().dump(),
            R"({"account_id":"a1","name":"Chq","mask":null,"subtype":null})");
  // In order: no transaction_id, a string amount, and a string "pending". Each one throws
  // PlaidDecodeError.
  for (const char* bad : {R"({"account_id": "a", "date": "d", "amount": 1})",
                          R"({"transaction_id": "t", "account_id": "a", "date": "d",
                              "amount": "1.00"})",
                          R"({"transaction_id": "t", "account_id": "a", "date": "d",
                              "amount": 1, "pending": "yes"})"}) {
    EXPECT_THROW(PlaidTransaction::decode(json::parse(bad)), PlaidDecodeError) << bad;
  }
}

}  // namespace
}  // namespace dkt::desktop
