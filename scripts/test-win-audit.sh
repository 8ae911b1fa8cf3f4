#!/usr/bin/env bash
# The differential audit: one profile through the Linux vireon-audit and through vireon-audit.exe
# under wine; the two reports must be equal once the profile's root and the line ends are mapped.
# The profile holds what a port gets wrong without a sign: a folder name outside ASCII, a CR LF
# session log with a 0x1A byte in the middle (a text-mode read stops there), a zstd session file,
# a SQLite database whose rows are still in its write-ahead log, and bytes that are no UTF-8.
#   scripts/test-win-audit.sh [linux build dir] [windows build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LINUX_BIN=${1:-build}/bin/vireon-audit
WIN_BIN=${2:-build-win}/bin/vireon-audit.exe
WINE_RUN=$ROOT/scripts/wine-run.sh
for f in "$LINUX_BIN" "$WIN_BIN"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "test-win-audit: missing $f" >&2; exit 2; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/vr-diff-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
mkdir -p "$T/home" "$T/appdata" "$T/local" "$T/tmp"

python3 - "$ROOT/tests/fixtures" "$T/home" <<'EOF'
import os, shutil, sqlite3, subprocess, sys
fixtures, home = sys.argv[1], sys.argv[2]

# Claude Code: the fixture's lines with CR LF ends, a 0x1A byte on a line of its own half-way
# through, and one more usage line whose text holds bytes that are no UTF-8, in a folder named
# outside ASCII.
src = os.path.join(fixtures, 'claude/home/.claude/projects/-home-dev-app/3f2c9a1e-session.jsonl')
lines = open(src, 'rb').read().splitlines()
half = len(lines) // 2
extra = (b'{"parentUuid":"z-1","sessionId":"3f2c9a1e","type":"assistant","timestamp":"2025-03-02T08:00:00.000Z",'
         b'"message":{"id":"msg_z9","type":"message","role":"assistant","model":"claude-sonnet-4-5",'
         b'"content":[{"type":"text","text":"caf\xe9 \xff\xfe done"}],'
         b'"usage":{"input_tokens":700,"output_tokens":300,"cache_read_input_tokens":9000,'
         b'"cache_creation_input_tokens":1200}},"requestId":"req_z9","uuid":"z-2"}')
body = lines[:half] + [b'\x1a'] + lines[half:] + [extra]
folder = os.path.join(home, '.claude', 'projects', '-home-开发者-app')
os.makedirs(folder)
with open(os.path.join(folder, '3f2c9a1e-session.jsonl'), 'wb') as f:
    f.write(b'\r\n'.join(body) + b'\r\n')

# DeepSeek Harness: the zstd session file as it is.
shutil.copytree(os.path.join(fixtures, 'dsh/home/.dsh'), os.path.join(home, '.dsh'))

# OpenCode: the fixture's database in WAL mode, its rows left in the write-ahead log by a writer
# that ends without a checkpoint.
db = os.path.join(home, '.local', 'share', 'opencode', 'opencode.db')
os.makedirs(os.path.dirname(db))
sql = open(os.path.join(fixtures, 'opencode/opencode.sql'), encoding='utf-8').read()
subprocess.run([sys.executable, '-c', '''
import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode=WAL"); c.execute("PRAGMA wal_autocheckpoint=0")
c.executescript(sys.argv[2])
os._exit(0)
''', db, sql], check=True)
assert os.path.getsize(db + '-wal') > 0, 'the write-ahead log is empty'
EOF

ENV_LINUX=(HOME="$T/home" APPDATA="$T/appdata" LOCALAPPDATA="$T/local" TMPDIR="$T/tmp")
env "${ENV_LINUX[@]}" "$LINUX_BIN" >"$T/linux.txt" 2>"$T/linux.err" || { cat "$T/linux.err" >&2; exit 1; }

winpath() { "$WINE_RUN" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
W_ROOT=$(winpath "$T")
W_HOME=$(winpath "$T/home")
W_APPDATA=$(winpath "$T/appdata")
W_LOCAL=$(winpath "$T/local")
W_TMP=$(winpath "$T/tmp")
W_EXE=$(winpath "$(realpath "$WIN_BIN")")
# Wine sets the profile variables itself: they are set inside the Windows side, by its shell.
"$WINE_RUN" cmd /c "set USERPROFILE=$W_HOME&&set APPDATA=$W_APPDATA&&set LOCALAPPDATA=$W_LOCAL&&set TMP=$W_TMP&&set TEMP=$W_TMP&&$W_EXE" \
  >"$T/win.txt" 2>"$T/win.err" || { cat "$T/win.err" >&2; exit 1; }

python3 - "$T" "$W_ROOT" <<'EOF'
import sys
t, w_root = sys.argv[1], sys.argv[2]
linux = open(f'{t}/linux.txt', 'rb').read().decode('utf-8', 'replace')
win = open(f'{t}/win.txt', 'rb').read().decode('utf-8', 'replace')
win = win.replace('\r\n', '\n').replace(w_root, t)
# Below the root the Windows report names paths with '\'.
win = '\n'.join(line.replace('\\', '/') if t in line else line for line in win.split('\n'))
if '条' not in linux or 'opencode' not in linux.lower():
    sys.exit('test-win-audit: the Linux report does not look like an audit:\n' + linux)
if linux != win:
    import difflib
    sys.stdout.writelines(difflib.unified_diff(linux.splitlines(True), win.splitlines(True), 'linux', 'windows'))
    sys.exit('test-win-audit: the reports differ')
print(f'test-win-audit: the Linux and Windows reports are equal ({len(linux.splitlines())} lines)')
EOF
