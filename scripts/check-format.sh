#!/usr/bin/env bash
# Checks every C/C++ source against the root .clang-format; changes nothing.
# Exit status 0 when every file is clean.
set -euo pipefail
cd "$(dirname "$0")/.."
# Pinned: a newer default clang-format formats differently with no change to the code.
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -r "$CLANG_FORMAT" --dry-run --Werror --style=file
