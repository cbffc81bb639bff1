#!/usr/bin/env bash
# Checks that the C and C++ sources changed since the last commit on the
# main line (or, on a clean checkout of it, in its newest commit), and any
# not yet committed, are as clang-format leaves them.  Only clang-format 14
# is trusted: other versions lay some constructs out differently.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing" >&2
  exit 1
fi
if ! clang-format --version | grep -q 'version 14\.'; then
  echo "check-format: skipped, $(clang-format --version) is not version 14" >&2
  exit 0
fi
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check-format: skipped, not a git checkout" >&2
  exit 0
fi

base=$(git merge-base HEAD origin/main 2>/dev/null || true)
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
  base=$(git rev-parse --verify -q HEAD~1 || git rev-parse HEAD)
fi
mapfile -t files < <({ git diff --name-only --diff-filter=ACMR "$base" --; git ls-files --others --exclude-standard; } |
  grep -E '\.(c|cpp|h)$' | grep -v '^tests/data/' | sort -u)
bad=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done
if [ ${#bad[@]} -ne 0 ]; then
  echo "check-format: not formatted (run clang-format -i on them): ${bad[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} changed files formatted"
