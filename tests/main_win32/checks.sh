# The checks of the Windows test scripts, sourced by them: `check` counts a failed check in
# $failures and goes on, `wait_for` retries a command four times a second, `winpath` gives a Linux
# path as wine's Z: path.
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local tries=$(($1 * 4))
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  return 1
}
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
