/*
 * Runs a named command from a fixed table against its JSON arguments. dispatch_command parses the
 * arguments, requires a top-level object and hands a Call to the entry's body. It answers with the
 * text the body supplied or else the body's returned value dumped as JSON. Errors thrown from a
 * body become failed replies carrying their message. command_names and command_shapes list the
 * same table in its order.
 */
#include "src/commands/dispatcher.hpp"

#include <algorithm>
#include <functional>

#include "src/commands/args.hpp"
#include "src/commands/connector_commands.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/commands/sidecar_commands.hpp"
#include "src/json/checked_parse.hpp"

namespace dkt::desktop {

namespace {

using nlohmann::json;

// One call's inputs, taken in the order a body asks for them; the first that fails is the
// answer, worded as the shell words its own errors.
class Call {
 public:
  // Owns the parsed arguments; the context is held by reference and must outlive the call.
  Call(std::string_view name, CommandContext& context, CheckedJson args)
      : name_(name), context_(context), args_(std::move(args)) {}

  AppHandle& app() { return context_.app; }
  BundlePrefetch* bundle_prefetch() { return context_.bundle_prefetch; }

  // A body that has its answer as JSON text already hands it over as it is.
  void reply_with_text(std::string json_text) { reply_text_ = std::move(json_text); }
  // Returned by reference so the dispatcher can move the text out.
  std::optional<std::string>& reply_text() { return reply_text_; }

  // A missing key gives "command `x` missing required key `k`". Unlike optional_string_key, a null
  // here is a type error.
  std::string string_key(const std::string& key) {
    const json& v = required(key);
    if (!v.is_string()) type_error(key, v, "a string");
    return v.get<std::string>();
  }

  std::optional<std::string> optional_string_key(const std::string& key) {
    auto it = args_.value.find(key);
    if (it == args_.value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) type_error(key, *it, "a string");
    return it->get<std::string>();
  }

  std::optional<bool> optional_bool_key(const std::string& key) {
    auto it = args_.value.find(key);
    if (it == args_.value.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) type_error(key, *it, "a boolean");
    return it->get<bool>();
  }

  // Only keys repeated directly inside `args` (object path exactly ["args"]) are passed on, so
  // repeats at the top level or deeper are not refused here. For example, a reader's "missing
  // field `month`" becomes "invalid args `args` for command `delete_transaction`: missing field
  // `month`".
  template <class Reader>
  auto record(Reader reader) {
    const json& v = required("args");
    RepeatedFields repeated;
    for (const auto& r : args_.repeated) {
      if (r.object_path == std::vector<std::string>{"args"}) repeated.push_back(r.key);
    }
    try {
      return reader(v, repeated);
    } catch (const ArgumentError& e) {
      throw CommandError(invalid("args", e.what()));
    }
  }

  // A context without config gives "state `config` is not managed for command `x`".
  ConfigState& config() {
    if (!context_.config) throw CommandError(not_managed("config"));
    return *context_.config;
  }

  const SidecarPaths& sidecars() {
    if (!context_.sidecars) throw CommandError(not_managed("sidecars"));
    return *context_.sidecars;
  }

  // Config is checked before sidecars, so a context lacking both reports config.
  ConnectorInputs connector() {
    ConfigState& c = config();
    return {app(), c, sidecars()};
  }

 private:
  const json& required(const std::string& key) {
    auto it = args_.value.find(key);
    if (it == args_.value.end()) {
      throw CommandError("command `" + name_ + "` missing required key `" + key + "`");
    }
    return *it;
  }

  [[noreturn]] void type_error(const std::string& key, const json& v, const char* expected) {
    throw CommandError(
        invalid(key, "invalid type: " + describe_json(v) + ", expected " + expected));
  }

  std::string invalid(const std::string& key, const std::string& why) const {
    return "invalid args `" + key + "` for command `" + name_ + "`: " + why;
  }

  std::string not_managed(const char* state) const {
    return "state `" + std::string(state) + "` is not managed for command `" + name_ + "`";
  }

  std::string name_;
  CommandContext& context_;
  CheckedJson args_;
  std::optional<std::string> reply_text_;
};

using Body = std::function<Value(Call&)>;

// Shape text for commands that read no keys; other keys they are sent are never looked at.
constexpr char kNoArgs[] = "{}";

// A table row holding the command name, a readable shape of its arguments and the body that runs
// it.
struct Entry {
  std::string name;
  std::string args;  // the argument object's shape, for people
  Body body;
};

// Built once on first use as a function-local static. Lookup is a linear search by name, so if two
// rows shared a name the first would win.
const std::vector<Entry>& table() {
  static const std::vector<Entry> commands = {
      {"is_first_run", kNoArgs, [](Call& c) { return is_first_run(c.config()); }},
      {"app_version", kNoArgs, [](Call&) { return app_version(); }},
      {"startup_check", R"({"make_missing"?: bool})",
       [](Call& c) {
         AppHandle& app = c.app();
         // A missing or null make_missing means false.
         const bool make_missing = c.optional_bool_key("make_missing").value_or(false);
         return startup_check(app, c.config(), make_missing);
       }},
      {"get_config", kNoArgs, [](Call& c) { return get_config(c.config()); }},
      {"set_data_folder", R"({"folder": string})",
       [](Call& c) {
         std::string folder = c.string_key("folder");
         return set_data_folder(folder, c.config());
       }},
      {"detect_existing_data_folder", kNoArgs, [](Call&) { return detect_existing_data_folder(); }},
      {"list_months", kNoArgs, [](Call& c) { return list_months(c.config()); }},
      {"load_bundle", kNoArgs,
       [](Call& c) {
         // The prefetch pointer is passed through and may be null. The empty Value returned next
         // is ignored because reply text was set.
         c.reply_with_text(load_bundle_json(c.config(), c.bundle_prefetch()));
         return Value();
       }},
      {"process_input_folder",
       R"({"args": {"input_dir"?: string, "input_files"?: [string], "no_bundle"?: bool}})",
       [](Call& c) {
         AppHandle& app = c.app();
         // The record is read before config and sidecars, so bad arguments are reported first.
         ProcessArgs args = c.record(read_process_args);
         ConfigState& config = c.config();
         return process_input_folder(app, args, config, c.sidecars());
       }},
      {"recat_transaction",
       R"({"args": {"month": string, "tx_id": string, "category": string, )"
       R"("subcategory": string, "update_cache"?: bool}})",
       [](Call& c) {
         RecatArgs args = c.record(read_recat_args);
         ConfigState& config = c.config();
         return recat_transaction(args, config, c.sidecars());
       }},
      {"delete_transaction", R"({"args": {"month": string, "tx_id": string}})",
       [](Call& c) {
         DeleteArgs args = c.record(read_delete_args);
         ConfigState& config = c.config();
         return delete_transaction(args, config, c.sidecars());
       }},
      {"resolve_recon", R"({"args": {"month": string, "issue_index": integer}})",
       [](Call& c) {
         ResolveReconArgs args = c.record(read_resolve_recon_args);
         ConfigState& config = c.config();
         return resolve_recon(args, config, c.sidecars());
       }},
      {"set_tour_seen", kNoArgs, [](Call& c) { return set_tour_seen(c.config()); }},
      {"reset_data", kNoArgs, [](Call& c) { return reset_data(c.config()); }},
      {"delete_month", R"({"month": string})",
       [](Call& c) {
         std::string month = c.string_key("month");
         return delete_month(month, c.config());
       }},
      {"rebuild_bundle", kNoArgs, [](Call& c) { return rebuild_bundle(c.config()); }},
      {"wipe_config", kNoArgs, [](Call& c) { return wipe_config(c.config()); }},
      {"pick_files", kNoArgs, [](Call& c) { return pick_files(c.app()); }},
      {"pick_folder", kNoArgs, [](Call& c) { return pick_folder(c.app()); }},
      {"simplefin_get_status", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return simplefin_get_status(in);
       }},
      {"simplefin_save_token", R"({"args": {"setup_token": string}})",
       [](Call& c) {
         auto args = c.record(read_simplefin_save_token_args);
         auto in = c.connector();
         return simplefin_save_token(in, args);
       }},
      {"simplefin_sync", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return simplefin_sync(in);
       }},
      {"simplefin_list_accounts", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return simplefin_list_accounts(in);
       }},
      {"simplefin_disconnect", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return simplefin_disconnect(in);
       }},
      {"plaid_save_credentials",
       R"({"args": {"client_id": string, "secret": string, "env"?: string}})",
       [](Call& c) {
         auto args = c.record(read_plaid_save_credentials_args);
         auto in = c.connector();
         return plaid_save_credentials(in, args);
       }},
      {"plaid_get_status", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return plaid_get_status(in);
       }},
      {"plaid_create_link_token", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return plaid_create_link_token(in);
       }},
      {"plaid_exchange_public_token", R"({"args": {"public_token": string}})",
       [](Call& c) {
         auto args = c.record(read_plaid_exchange_args);
         auto in = c.connector();
         return plaid_exchange_public_token(in, args);
       }},
      {"plaid_list_items", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return plaid_list_items(in);
       }},
      {"plaid_disconnect_item", R"({"args": {"item_id": string}})",
       [](Call& c) {
         auto args = c.record(read_plaid_disconnect_args);
         auto in = c.connector();
         return plaid_disconnect_item(in, args);
       }},
      {"plaid_clear_credentials", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return plaid_clear_credentials(in);
       }},
      {"plaid_sync", kNoArgs,
       [](Call& c) {
         auto in = c.connector();
         return plaid_sync(in);
       }},
      {"save_logs_to_file", R"({"content": string, "defaultName"?: string})",
       [](Call& c) {
         AppHandle& app = c.app();
         std::string content = c.string_key("content");
         auto default_name = c.optional_string_key("defaultName");
         return save_logs_to_file(app, content, default_name);
       }},
      {"open_external_url", R"({"url": string})",
       [](Call& c) {
         std::string url = c.string_key("url");
         return open_external_url(url);
       }},
      {"get_pipeline_diagnostics", kNoArgs,
       [](Call& c) {
         AppHandle& app = c.app();
         return get_pipeline_diagnostics(app, c.sidecars());
       }},
  };
  return commands;
}

// A failed reply has an empty payload and carries the message.
CommandReply failure(std::string message) {
  return {false, "", std::move(message)};
}

}  // namespace

std::string command_not_found_message(std::string_view name) {
  return "command `" + std::string(name) + "` not found";
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& entry : table()) names.push_back(entry.name);
  return names;
}

std::vector<CommandShape> command_shapes() {
  std::vector<CommandShape> shapes;
  for (const auto& entry : table()) shapes.push_back({entry.name, entry.args});
  return shapes;
}

std::optional<CommandReply> dispatch_command(std::string_view name, std::string_view args_json,
                                             CommandContext& context) {
  const auto& commands = table();
  auto entry =
      std::find_if(commands.begin(), commands.end(), [&](const auto& e) { return e.name == name; });
  // An unknown name gives no reply at all, which leaves the wording to the caller, for example
  // through command_not_found_message.
  if (entry == commands.end()) return std::nullopt;

  CheckedJson args;
  try {
    args = parse_checked(args_json);
  } catch (const nlohmann::json::parse_error& e) {
    return failure("invalid arguments for command `" + std::string(name) +
                   "`: " + parse_error_text(e));
  }
  // For example, arguments "[]" give "expected an object, found sequence".
  if (!args.value.is_object()) {
    return failure("invalid arguments for command `" + std::string(name) +
                   "`: expected an object, found " + describe_json(args.value));
  }

  Call call(name, context, std::move(args));
  try {
    Value value = entry->body(call);
    // Text handed over with reply_with_text takes the place of the returned value.
    if (auto& text = call.reply_text()) return CommandReply{true, std::move(*text), ""};
    // Invalid UTF-8 in strings is replaced while dumping instead of throwing; a null Value dumps
    // as "null".
    return CommandReply{true, value.dump(-1, ' ', false, Value::error_handler_t::replace), ""};
  } catch (const CommandError& e) {
    return failure(e.message());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace dkt::desktop
