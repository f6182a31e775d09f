// How deep a JSON text may nest before every reader refuses it: a tree any deeper could not be
// walked, copied or written back out without running through the stack.
#pragma once

namespace dkt {

// The top-level value sits at depth 0, each container one deeper than the one holding it.
inline constexpr int kMaxJsonDepth = 512;

}  // namespace dkt
