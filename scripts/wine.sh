#!/usr/bin/env bash
# Wine for ombrel's Windows programs and tests. Everything Wine-related lives here.
#
#   scripts/wine.sh start <builddir>          fresh prefix from the template, persistent wineserver
#   scripts/wine.sh run   <builddir> <exe> [args...]   run a Windows program (exit code passed on)
#   scripts/wine.sh stop  <builddir>          end this prefix's wineserver
#   scripts/wine.sh env   <builddir>          print the environment as export lines
#   scripts/wine.sh with  <builddir> <cmd> [args...]   start, run cmd, stop (exit code of cmd):
#                                             the wineserver lives in cmd's network namespace
#
# Layout inside <builddir>:
#   wineprefix.template/  made once with wineboot (15-19 s), reused while the Wine version matches
#   wineprefix/           the prefix of the current run, from the template (about 0.5 s)
#   wineprefix.env        written by start: the settings of the current run
#   wineprefix.lock       serialises template and prefix creation
#
# Programs started while the lock is held get its descriptor closed (9>&-), so
# a lingering wineserver never keeps the lock.
# Only this build folder's prefixes are ever touched: every wineserver call names
# WINEPREFIX explicitly, and every Wine call runs under `timeout`.
#
# `run` ends with a line on how the program ended: its exit code, its time,
# and whether it printed nothing. A program that printed nothing and ended
# within 50 ms (Wine needs 100 ms and more to start the smallest one) never
# reached its first line: Wine did not start it. It is started once more, and
# the log says so; never started twice, it fails. A program that printed
# anything, or ran longer, is never started again.
#
# Environment: OMBREL_WINE_TIMEOUT (seconds for one program, default 600);
# OMBREL_WINE_RESTART=0 turns the second start off.
# The caller's environment reaches the Windows program unchanged (Wine hands the
# Unix environment to it), so test settings can be passed as variables. Wine has
# no AF_UNIX sockets, so `run` gives OMBREL_RTD_PUB_ENDPOINT (the RTD server's
# broadcast endpoint, read alike by the server and the add-in) a tcp default.
set -euo pipefail

die() { printf 'wine.sh: %s\n' "$*" >&2; exit 2; }

find_wine64() {
  local candidate
  for candidate in "${OMBREL_WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then printf '%s\n' "$candidate"; return; fi
  done
  die "no wine64 found (install wine64)"
}

find_wineserver() {
  local candidate
  for candidate in "${OMBREL_WINESERVER:-}" "$(command -v wineserver || true)" /usr/lib/wine/wineserver; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then printf '%s\n' "$candidate"; return; fi
  done
  die "no wineserver found"
}

setup() {
  [ $# -ge 1 ] || die "missing <builddir>"
  mkdir -p "$1"
  builddir=$(cd "$1" && pwd)
  prefix=$builddir/wineprefix
  template=$builddir/wineprefix.template
  envfile=$builddir/wineprefix.env
  lockfile=$builddir/wineprefix.lock
  WINE64=$(find_wine64)
  WINESERVER_BIN=$(find_wineserver)
  export WINEDEBUG=-all
  export WINEARCH=win64
  # No Mono or Gecko installer prompts; no winedbg, so a crash ends the program at once.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
  export WINELOADER=$WINE64
  export WINESERVER=$WINESERVER_BIN
  unset DISPLAY WAYLAND_DISPLAY
}

wine_version() { timeout 30 "$WINE64" --version 2>/dev/null || echo unknown; }

# Ends the wineserver of one of our prefixes, if any runs.
end_server() {
  local p=$1
  [ -d "$p" ] || return 0
  WINEPREFIX=$p timeout 30 "$WINESERVER_BIN" -k >/dev/null 2>&1 || true
  WINEPREFIX=$p timeout 30 "$WINESERVER_BIN" -w >/dev/null 2>&1 || true
}

# Caller holds the lock.
ensure_template() {
  local version marker
  version="$(wine_version) layout 2"
  marker=$template/.ombrel-template
  if [ -f "$marker" ] && [ "$(cat "$marker")" = "$version" ]; then return; fi
  printf 'wine.sh: creating Wine prefix template (%s)\n' "$version" >&2
  local tmp=$template.tmp
  end_server "$tmp"
  rm -rf "$tmp" "$template"
  mkdir -p "$tmp"
  WINEPREFIX=$tmp timeout 180 "$WINE64" wineboot --init 9>&- >/dev/null 2>&1 || {
    end_server "$tmp"
    die "wineboot failed for $tmp"
  }
  # A crashing program ends with its exception code instead of waiting in winedbg.
  WINEPREFIX=$tmp timeout 60 "$WINE64" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /f 9>&- >/dev/null 2>&1 || true
  end_server "$tmp"
  printf '%s\n' "$version" >"$tmp/.ombrel-template"
  mv "$tmp" "$template"
}

# Caller holds the lock. Wine's own images (most of the prefix's 700 MB) are only
# ever read, so the prefix shares them with the template through hard links;
# every other file, registry and .ini files among them, is a copy of its own.
fresh_prefix() {
  end_server "$prefix"
  rm -rf "$prefix"
  if cp -al "$template" "$prefix" 2>/dev/null; then
    (cd "$template" && find . -type f ! \( -path './drive_c/windows/*' -a \( -iname '*.dll' -o -iname '*.exe' \
      -o -iname '*.nls' -o -iname '*.drv' -o -iname '*.sys' -o -iname '*.ocx' -o -iname '*.acm' \
      -o -iname '*.cpl' -o -iname '*.tlb' -o -iname '*.msstyles' \) \) -print0) |
      while IFS= read -r -d '' file; do
        cp -p --remove-destination "$template/$file" "$prefix/$file"
      done
  else
    rm -rf "$prefix"
    cp -a "$template" "$prefix"
  fi
  rm -f "$prefix/.ombrel-template"
}

with_lock() {
  exec 9>"$lockfile"
  timeout 300 flock 9 || die "timed out waiting for $lockfile"
  "$@"
  exec 9>&-
}

write_env() {
  cat >"$envfile" <<EOF
export WINEPREFIX='$prefix'
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES='$WINEDLLOVERRIDES'
export WINELOADER='$WINE64'
export WINESERVER='$WINESERVER_BIN'
EOF
}

# Starts the prefix's wineserver with the persistence option $1. The first program
# of a prefix starts Wine's services, which live as long as the wineserver and keep
# the standard handles they inherit: they get none of ours, or whoever reads the
# first test's output waits for them.
start_server() {
  WINEPREFIX=$prefix timeout 30 "$WINESERVER_BIN" "$1" 9>&- </dev/null >/dev/null 2>&1 || return 1
  WINEPREFIX=$prefix timeout 120 "$WINE64" cmd.exe /c exit 9>&- </dev/null >/dev/null 2>&1 || true
}

start_locked() {
  ensure_template
  fresh_prefix
  start_server -p || die "wineserver -p failed"
  write_env
}

cmd_start() {
  setup "$@"
  with_lock start_locked
  cat "$envfile"
}

cmd_stop() {
  setup "$@"
  end_server "$prefix"
  rm -f "$envfile"
}

cmd_env() {
  setup "$@"
  [ -f "$envfile" ] || write_env
  cat "$envfile"
}

# Without `start`, a first run makes the prefix itself and starts a wineserver
# that ends a minute after its last client.
implicit_prefix_locked() {
  if [ ! -d "$prefix/drive_c" ]; then
    ensure_template
    fresh_prefix
  fi
  start_server -p60 || true
}

# How a program ended, for the log: its exit code, and what that code means
# when the program printed nothing at all.
describe_end() {
  local rc=$1 limit=$2
  case $rc in
    124 | 137) printf 'did not finish within %s s (exit code %s)' "$limit" "$rc" ;;
    0) printf 'exit code 0' ;;
    *)
      if [ "$rc" -gt 128 ]; then
        printf 'exit code %s: Wine was ended by signal %s (%s)' "$rc" "$((rc - 128))" \
          "$(kill -l "$((rc - 128))" 2>/dev/null || echo unknown)"
      else
        printf 'exit code %s' "$rc"
      fi
      ;;
  esac
}

cmd_run() {
  setup "$@"
  shift
  [ $# -ge 1 ] || die "missing <exe>"
  if [ ! -f "$envfile" ] || [ ! -d "$prefix/drive_c" ]; then
    with_lock implicit_prefix_locked
  fi
  export WINEPREFIX=$prefix
  export OMBREL_RTD_PUB_ENDPOINT=${OMBREL_RTD_PUB_ENDPOINT:-tcp://127.0.0.1:55556}
  local limit=${OMBREL_WINE_TIMEOUT:-600}
  local name=${1##*/}
  local rc out err attempt=1 started ms never_started_ms=50
  while :; do
    rc=0
    # Output goes through files: helpers that Wine starts on demand (the desktop
    # process, for one) inherit the program's standard handles and outlive it, and
    # a reader of a pipe would wait for them.
    out=$(mktemp) err=$(mktemp)
    started=$(date +%s%N)
    timeout -k 10 "$limit" "$WINE64" "$@" </dev/null >"$out" 2>"$err" || rc=$?
    ms=$((($(date +%s%N) - started) / 1000000))
    cat "$out"
    cat "$err" >&2
    if [ -s "$out" ] || [ -s "$err" ]; then
      rm -f "$out" "$err"
      printf 'wine.sh: %s ended after %s ms, %s\n' "$name" "$ms" "$(describe_end "$rc" "$limit")" >&2
      return "$rc"
    fi
    rm -f "$out" "$err"
    printf 'wine.sh: %s ended after %s ms, %s, having printed nothing\n' "$name" "$ms" \
      "$(describe_end "$rc" "$limit")" >&2
    # Wine takes 100 ms and more to start the smallest program; one that
    # ended sooner without a byte of output never reached its first line.
    # That alone is started once more, and never counts as a success.
    if [ "$ms" -ge "$never_started_ms" ]; then return "$rc"; fi
    if [ $attempt -gt 1 ] || [ "${OMBREL_WINE_RESTART:-1}" = 0 ]; then
      printf 'wine.sh: Wine did not start %s\n' "$name" >&2
      [ "$rc" != 0 ] || rc=1
      return "$rc"
    fi
    attempt=2
    printf 'wine.sh: %s never reached its first line (Wine did not start it); starting it once more\n' "$name" >&2
  done
}

cmd_with() {
  [ $# -ge 2 ] || die "usage: wine.sh with <builddir> <cmd> [args...]"
  local dir=$1
  shift
  cmd_start "$dir" >/dev/null
  local rc=0
  "$@" || rc=$?
  cmd_stop "$dir"
  return "$rc"
}

[ $# -ge 1 ] || die "usage: wine.sh start|stop|run|env|with <builddir> ..."
command=$1
shift
case $command in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  env) cmd_env "$@" ;;
  run) cmd_run "$@" ;;
  with) cmd_with "$@" ;;
  *) die "unknown command $command (start|stop|run|env|with)" ;;
esac
