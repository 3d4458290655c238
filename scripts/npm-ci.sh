#!/usr/bin/env bash
# Installs the web interface's npm packages when the committed lock is newer than the install.
# npm rewrites node_modules/.package-lock.json on every install: older than the committed lock
# means the lock changed since. Every tree's build asks this too, so a second tree of the same
# checkout finds the packages there instead of installing them again.
set -euo pipefail
frontend="$(cd "$(dirname "$0")/.." && pwd)/frontend"
if [[ ! "$frontend/node_modules/.package-lock.json" -nt "$frontend/package-lock.json" ]]; then
  echo "Устанавливаем пакеты страницы (npm ci)"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
