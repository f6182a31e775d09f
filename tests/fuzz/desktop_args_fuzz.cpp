// The desktop's argument records, read as the dispatcher reads them: the object text checked
// for repeated keys, then each record reader on its `args` member.
#include "fuzz_support.hpp"
#include "src/commands/args.hpp"
#include "src/json/checked_parse.hpp"

using namespace dkt::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckedJson parsed;
  try {
    parsed = parse_checked(dkt::fuzz::as_text(data, size));
  } catch (const nlohmann::json::parse_error& e) {
    (void)parse_error_text(e);
    return 0;
  }
  (void)describe_json(parsed.value);
  if (!parsed.value.is_object() || !parsed.value.contains("args")) return 0;
  RepeatedFields repeated;
  for (const auto& r : parsed.repeated) {
    if (r.object_path == std::vector<std::string>{"args"}) repeated.push_back(r.key);
  }
  const nlohmann::json& args = parsed.value["args"];
  auto attempt = [&](auto reader) {
    try {
      (void)reader(args, repeated);
    } catch (const ArgumentError&) {
    }
  };
  attempt(read_process_args);
  attempt(read_recat_args);
  attempt(read_delete_args);
  attempt(read_resolve_recon_args);
  attempt(read_plaid_save_credentials_args);
  attempt(read_plaid_exchange_args);
  attempt(read_plaid_disconnect_args);
  attempt(read_simplefin_save_token_args);
  return 0;
}
