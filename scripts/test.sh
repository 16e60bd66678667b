#!/usr/bin/env bash
# Installs what is needed (with the test servers and tools), builds everything
# and runs every test.
# Every capability the tests need (root, network namespaces) is required: a
# test that lacks one fails. A developer's unprivileged run may say
# QW_REQUIRE_PRIVILEGES=0 to have those tests skip instead. At the end it says
# how many tests skipped and why.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
QW_BUILD_TESTS=ON bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
export QW_REQUIRE_PRIVILEGES="${QW_REQUIRE_PRIVILEGES:-1}"
QW_SKIP_LOG=$(mktemp "${TMPDIR:-/tmp}/qw-skips-XXXXXX")
export QW_SKIP_LOG
trap 'rm -f "$QW_SKIP_LOG"' EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 900 "$@" || status=$?
skipped=$(sort -u "$QW_SKIP_LOG" | wc -l)
echo "== $skipped tests skipped"
if [ "$skipped" -gt 0 ]; then
  echo "== why (tests per reason):"
  sort -u "$QW_SKIP_LOG" | cut -f2- | sort | uniq -c | sort -rn
  echo "== which:"
  sort -u "$QW_SKIP_LOG" | cut -f1
fi
exit $status
