// The scripts the shell injects at document start into every page of its own origin: the
// global command object and the internal entry point, and the dialog and shell facilities'
// replacements of alert, confirm and new-window links; and the script that hands a long command
// value to the page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dkt::shell {

// The name of the script message handler the bridge listens on.
inline constexpr const char* kBridgeHandler = "dkt";

// `token` is this run's secret that every bridge message must carry, so a frame of another
// origin, which never gets these scripts, cannot reach the commands.
std::string bridge_script(const std::string& token);
std::string dialog_facility_script();
std::string shell_facility_script();

// Long replies reach the page's bridge through its settle(): long reply strings are slow, and
// past about 64 KiB they bring WebKit's reply path down (a double free in the program's own
// process). Where the web process lacks our module for them, they go as a script calling
// settle() with the reply as its JSON argument; script reads a key "__proto__" as a
// prototype, so a reply that may name one goes as a string for JSON.parse instead.
inline constexpr std::size_t kHandoverBytes = 32 * 1024;
// Whether the JSON text may hold the key "__proto__", written plainly or with escapes.
bool may_name_proto(std::string_view json_text);
// The reply is the pieces written one after the other, so that a long value need not be
// copied into its reply first.
std::string handover_script(std::uint64_t serial, std::initializer_list<std::string_view> reply);

}  // namespace dkt::shell
