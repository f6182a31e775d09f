#!/bin/sh
# Runs a command inside a private session bus with a fresh, unlocked keyring: the Secret
# Service the keychain tests talk to. The keyring files live in a temporary folder, so the
# user's own keyrings are never touched. The daemon creates the login keyring only for a
# non-empty password, so it gets a throwaway one.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/runtime"
chmod 700 "$home/runtime"
status=0
XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" dbus-run-session -- sh -c '
  printf dkt-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@" || status=$?
exit $status
