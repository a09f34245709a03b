#!/usr/bin/env bash
# Fails when a C++ file is not as .clang-format lays it out; lists the files and how to fix them.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter="$(command -v clang-format-14 || command -v clang-format || true)"
if [[ -z "$formatter" ]]; then
  echo "clang-format is missing: run scripts/install-deps.sh" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' ':!web/**')
unformatted=()
for file in "${files[@]}"; do
  if ! "$formatter" --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done

if ((${#unformatted[@]})); then
  echo "Not formatted as .clang-format says (${#unformatted[@]} files):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Fix with: $formatter -i ${unformatted[*]}" >&2
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
