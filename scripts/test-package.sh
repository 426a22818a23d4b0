#!/usr/bin/env bash
# Installs the Debian package (scripts/build-package.sh makes it), runs the installed
# server with its unit's command line as the unit's user, checks that it answers a
# handshake and sign-in on loopback, its console through sondaline-cli --console, a
# logrotate run and the unit itself, then purges the package. Needs root (or sudo) and
# the server's port 9987 free. Usage: scripts/test-package.sh [PACKAGE.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
deb="${1:-$(ls build-release/sondaline_*.deb)}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
unit=/usr/lib/systemd/system/sondalined.service
state=/var/lib/sondaline
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && $sudo kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test failed: $*" >&2
  [ -f "$work/server.out" ] && tail -n 20 "$work/server.out" >&2
  exit 1
}

if ! command -v logrotate >/dev/null; then
  $sudo apt-get install -y -qq --no-install-recommends logrotate >/dev/null
fi

echo "== install $deb"
if dpkg-query -W -f='${Status}' sondaline 2>/dev/null | grep -q "install ok installed"; then
  $sudo dpkg --purge sondaline >/dev/null
fi
$sudo dpkg -i "$deb"
for f in /usr/bin/sondalined /usr/bin/sondaline-cli "$unit" /etc/logrotate.d/sondalined; do
  [ -f "$f" ] || fail "$f is not installed"
done
getent passwd sondaline >/dev/null || fail "no user sondaline"
[ "$(stat -c '%a %U' "$state")" = "700 sondaline" ] || fail "$state is $(stat -c '%a %U' "$state")"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  systemd-analyze verify "$unit" || fail "the unit does not verify"
else
  echo "== systemd-analyze not available; unit not verified"
fi

echo "== start the unit's command line as $(sed -n 's/^User=//p' "$unit")"
user="$(sed -n 's/^User=//p' "$unit")"
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
# StandardInput=null, as in the unit.
$sudo setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs -- \
  "${command[@]}" </dev/null >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "console closed, server still running" "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended at start"
  sleep 0.1
done
[ -S "$state/sondalined.sock" ] || fail "no console socket"
[ "$(stat -c '%a %U' "$state/sondalined.sock")" = "600 $user" ] || fail "console socket mode"

echo "== console through sondaline-cli --console (as root)"
$sudo sondaline-cli --console "$state" --exec "set require_steam off" --exec status \
  | tee "$work/console.out"
grep -q "^Sondaline Server on port 9987" "$work/console.out" || fail "no status reply"
if $sudo setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  sondaline-cli --console "$state" --exec status >"$work/nobody.out" 2>&1; then
  fail "another user reached the console"
fi
grep -q "Permission denied" "$work/nobody.out" || fail "unexpected refusal: $(cat "$work/nobody.out")"

echo "== handshake and sign-in on loopback"
sondaline-cli 127.0.0.1 --name packagecheck --identity "$work/id" \
  --known-servers "$work/known" --exec /who | tee "$work/client.out"
grep -q "packagecheck" "$work/client.out" || fail "the client did not sign in"

echo "== logrotate"
$sudo logrotate --force --state "$work/logrotate.state" /etc/logrotate.d/sondalined
# The snippet's postrotate asks systemd for the HUP; without systemd, send it here.
$sudo kill -HUP "$server_pid"
for _ in $(seq 50); do
  $sudo grep -q "log file reopened" "$state/sondalined.log" 2>/dev/null && break
  sleep 0.1
done
$sudo grep -q "log file reopened" "$state/sondalined.log" || fail "the log was not reopened"
$sudo grep -q "packagecheck joined" "$state/sondalined.log.1" || fail "rotated log lacks a line"
[ "$(stat -c '%a %U' "$state/sondalined.log")" = "600 $user" ] || fail "new log mode"

echo "== stop through the console"
$sudo sondaline-cli --console "$state" --exec stop
wait "$server_pid" || fail "the server exit status was $?"
server_pid=""
grep -q "shutting down" "$work/server.out" || fail "no clean shutdown"
[ -e "$state/sondalined.sock" ] && fail "the console socket outlived the server"

echo "== purge"
$sudo dpkg --purge sondaline
for f in /usr/bin/sondalined /usr/bin/sondaline-cli "$unit" /etc/logrotate.d/sondalined "$state"; do
  [ -e "$f" ] && fail "$f is still there after purge"
done
echo "package test passed"
