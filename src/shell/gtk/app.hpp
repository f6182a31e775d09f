// The whole life of the desktop program: builds the context on a start-up thread, opens the
// one window on WebKitGTK when the event loop is ready, runs setup and serves the bridge.
#pragma once

namespace dkt::shell {

// `--automation` (the only option) lets a WebDriver session take the window's webview.
int run(int argc, char** argv);

}  // namespace dkt::shell
