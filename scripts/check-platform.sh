#!/usr/bin/env bash
# Refuses operating-system and window-toolkit headers outside src/platform/: every such call lives
# behind the platform's OS-neutral headers. Checks src/ by default, or the folders given.
#   scripts/check-platform.sh [folder...]
set -euo pipefail
cd "$(dirname "$0")/.."

PATTERN='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|pwd|dirent|signal|sys/|gtk/|webkit2/|gdk/|X11/|libayatana|libnotify/|windows\.h|shlobj|pthread\.h|spawn\.h|poll\.h|netdb\.h|netinet/|arpa/|dlfcn\.h|glib|gio/|winsock2\.h|ws2tcpip\.h)'

if [ $# -eq 0 ]; then set -- src; fi
for dir in "$@"; do
  if [ ! -e "$dir" ]; then
    echo "check-platform: no such folder: $dir" >&2
    exit 2
  fi
done

offenders=$(grep -rlE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.c' \
  "$PATTERN" "$@" | sed 's|^\./||' | grep -v '^src/platform/' | sort || true)

if [ -n "$offenders" ]; then
  echo "OS or toolkit headers outside src/platform/ (move the calls behind a platform header):" >&2
  while IFS= read -r file; do
    grep -nE "$PATTERN" "$file" | sed "s|^|  $file:|" >&2
  done <<<"$offenders"
  exit 1
fi
echo "check-platform: no OS or toolkit headers outside src/platform/ in $*"
