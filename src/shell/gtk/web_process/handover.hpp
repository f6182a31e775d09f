// What the program and its web-process module agree on for long replies: the program writes
// the reply's JSON text, closed by a NUL, into a memory file and sends it to the page as a user
// message carrying the bridge serial; the module parses it and settles that serial.
#pragma once

namespace dkt::shell {

inline constexpr char kHandoverMessage[] = "dkt-handover";
// Sent by the module to the view when a page is made, so the program knows files are taken.
inline constexpr char kModuleReadyMessage[] = "dkt-module-ready";
// Only our own pages have the bridge to settle.
inline constexpr char kHandoverOrigin[] = "dkt://app/";

}  // namespace dkt::shell
