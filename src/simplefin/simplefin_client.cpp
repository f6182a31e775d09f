/*
 * Connects to a SimpleFIN bridge and fetches its accounts. A setup token is decoded into a claim
 * URL; simplefin_claim posts to that URL and gets back an access URL; simplefin_fetch_accounts
 * then requests that URL's accounts over a time window, with the user and password moved from the
 * URL into basic auth. simplefin_sync_start picks the window's start from the earliest sync and
 * the oldest pending row, and simplefin_window adds the end.
 */
#include "src/simplefin/simplefin_client.hpp"

#include <algorithm>

#include "processing/feeds/pending.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/connectors/date_time.hpp"
#include "src/connectors/http_client.hpp"
#include "src/connectors/url.hpp"

namespace dkt::desktop {

namespace {

// All times are Unix seconds: a default window of 90 days, an end one day past now, and a
// look-back of 30 days before the last sync.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kDefaultWindow = 90 * kDay;
constexpr std::int64_t kAhead = kDay;
constexpr std::int64_t kLookBack = 30 * kDay;

// Maps the standard base64 alphabet to 0 to 63; any other character, '=' included, gives -1 and
// makes the decode fail.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_strict(const std::string& text) {
  // The length must be a multiple of 4; an empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    // For example, "TWE=" has padding 1 and 3 data characters, whose 18 bits are 0x4D6100, so it
    // yields the two bytes "Ma".
    const size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      int v = i < data_chars ? base64_value(text[group + i]) : 0;
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (data_chars >= 3) out += static_cast<char>((bits >> 8) & 0xff);
    if (data_chars == 4) out += static_cast<char>(bits & 0xff);
    // Bits of the last data character that carry no byte must be zero.
    if ((data_chars == 2 && (bits & 0xffff)) || (data_chars == 3 && (bits & 0xff))) {
      return std::nullopt;
    }
  }
  return out;
}

// The token is trimmed, strictly decoded, checked as UTF-8 and trimmed again; the URL must parse
// and pass safe_for_credentials. The parsed URL's text form is returned.
std::string simplefin_claim_url(const std::string& setup_token) {
  std::string token = text::trim(setup_token);
  if (token.empty()) throw CommandError("Setup token is empty");
  auto decoded = decode_base64_strict(token);
  if (!decoded) throw CommandError("Setup token is not valid base64");
  if (!text::valid_utf8(*decoded)) throw CommandError("Setup token does not decode to UTF-8");
  std::string claim_text = text::trim(*decoded);
  if (Url::form(claim_text) == Url::Form::invalid) {
    throw CommandError("Decoded setup token is not a valid URL");
  }
  auto claim_url = Url::parse(claim_text);
  if (!claim_url || !claim_url->safe_for_credentials()) {
    throw CommandError("Refusing a SimpleFIN claim URL that is not https");
  }
  return claim_url->text();
}

std::string simplefin_claim(const std::string& claim_url) {
  auto client = build_http_client();
  HttpResult result = client->post(claim_url, "", "");
  client.reset();
  // Failures are checked in this order: not sent, then a status outside 200 to 299, then an
  // unreadable body, so an error status is reported even when its body could not be read.
  if (result.outcome == HttpResult::Outcome::not_sent) throw CommandError("POST claim URL");
  if (result.status < 200 || result.status > 299) {
    throw CommandError("SimpleFIN claim failed: HTTP " + status_text(result.status));
  }
  if (result.outcome == HttpResult::Outcome::body_unreadable) {
    throw CommandError("read access URL response");
  }
  // The trimmed body itself is returned, not a parsed form, so the user and password it holds
  // reach simplefin_fetch_accounts.
  std::string access = text::trim(text::sanitize_utf8(result.body));
  if (Url::form(access) == Url::Form::invalid) {
    throw CommandError("Response is not a valid access URL");
  }
  auto access_url = Url::parse(access);
  if (!access_url || !access_url->safe_for_credentials()) {
    throw CommandError("Refusing a SimpleFIN access URL that is not https");
  }
  return access;
}

std::optional<std::int64_t> simplefin_sync_start(std::optional<Instant> earliest_sync, Instant now,
                                                 const std::optional<std::string>& oldest_pending) {
  // With no earlier sync there is no start, and simplefin_window falls back to 90 days before now.
  if (!earliest_sync) return std::nullopt;
  const std::int64_t synced = unix_seconds(*earliest_sync);
  const std::int64_t floor = unix_seconds(now) - kDefaultWindow;
  // A sync longer ago than that still fetches from its own time, as it always did.
  std::int64_t start = std::min(synced, std::max(synced - kLookBack, floor));
  // Until the bridge lists it posted or no longer lists it, with its whole day asked for and
  // the days before it that its posted form may carry.
  if (oldest_pending) {
    // The pending date is taken as midnight UTC of that day. If it cannot be parsed or falls
    // before the floor, it is ignored; otherwise the start moves back kPostedDaysBefore days from
    // it, but never past the floor.
    if (auto day = parse_rfc3339(*oldest_pending + "T00:00:00Z");
        day && unix_seconds(*day) >= floor)
      start = std::min(start, std::max(unix_seconds(*day) - kPostedDaysBefore * kDay, floor));
  }
  return start;
}

std::string simplefin_first_whole_day(Instant now) {
  const std::int64_t floor = unix_seconds(now) - kDefaultWindow;
  // This is the UTC date of the last second of the first day after the floor: the first date
  // wholly inside the default window, as its first ten characters "YYYY-MM-DD".
  return format_rfc3339(Instant(std::chrono::seconds(floor + kDay - 1))).substr(0, 10);
}

SimplefinWindow simplefin_window(std::optional<std::int64_t> start, Instant now) {
  const std::int64_t now_seconds = unix_seconds(now);
  return {start.value_or(now_seconds - kDefaultWindow), now_seconds + kAhead};
}

SimplefinResponse simplefin_fetch_accounts(const std::string& access_url,
                                           std::optional<std::int64_t> start, Instant now) {
  Url::Form form = Url::form(access_url);
  if (form == Url::Form::invalid) throw CommandError("parse access URL");
  // An opaque URL has no path that "/accounts" could be added to.
  if (form == Url::Form::opaque) throw CommandError("access URL cannot be base");
  Url url = *Url::parse(access_url);
  if (!url.safe_for_credentials()) {
    throw CommandError("Refusing a SimpleFIN access URL that is not https");
  }

  std::string path = url.path();
  // A root path "/" becomes "/accounts"; "/bridge" becomes "/bridge/accounts".
  url.set_path(path == "/" ? "/accounts" : path + "/accounts");
  const SimplefinWindow window = simplefin_window(start, now);
  url.append_query("start-date", std::to_string(window.start));
  url.append_query("end-date", std::to_string(window.end));

  std::optional<BasicAuth> auth;
  auto user = url.user();
  auto password = url.password();
  // If only one of user and password is present, the other is sent empty. The credentials are then
  // removed from the URL, so they travel only in the auth header.
  if (user || password) auth = BasicAuth{user.value_or(""), password.value_or("")};
  url.drop_credentials();

  auto client = build_http_client();
  HttpResult result = client->get(url.text(), auth);
  client.reset();
  if (result.outcome == HttpResult::Outcome::not_sent) {
    throw CommandError("GET SimpleFIN accounts");
  }
  if (result.status < 200 || result.status > 299) {
    throw CommandError("SimpleFIN fetch failed: HTTP " + status_text(result.status));
  }
  if (result.outcome == HttpResult::Outcome::body_unreadable) {
    throw CommandError("parse SimpleFIN JSON");
  }
  // A 2xx body that does not parse as a SimpleFIN reply fails with the same message as an
  // unreadable one.
  auto reply = parse_simplefin_response(result.body);
  if (!reply) throw CommandError("parse SimpleFIN JSON");
  return *reply;
}

}  // namespace dkt::desktop
