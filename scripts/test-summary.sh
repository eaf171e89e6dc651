#!/usr/bin/env bash
# Adds up the CTest logs of one `make test` into one closing line:
# "N passed, M failed".
set -euo pipefail
passed=0
failed=0
for log in "$@"; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1) || {
    echo "no test summary in $log" >&2
    exit 1
  }
  read -r bad total < <(sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
