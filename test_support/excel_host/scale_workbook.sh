#!/usr/bin/env bash
# Writes a workbook of N distinct calls of one function to stdout, one per row
# of column A: "A1: =TestNoYield(1)", "A2: =TestNoYield(2)", ... Each cell's
# argument differs, so each asks for a topic of its own.
#
#   test_support/excel_host/scale_workbook.sh N [FUNCTION] > big.workbook
set -euo pipefail

usage() { echo "usage: $0 N [FUNCTION]  (N from 1 to 1048576)" >&2; exit 2; }

[ $# -ge 1 ] && [ $# -le 2 ] || usage
count=$1
function=${2:-TestNoYield}
[[ $count =~ ^[1-9][0-9]*$ ]] && [ "$count" -le 1048576 ] || usage
[[ $function =~ ^[A-Za-z_][A-Za-z0-9_.]*$ ]] || usage

printf '# %s distinct calls of %s\n' "$count" "$function"
awk -v n="$count" -v f="$function" 'BEGIN { for (i = 1; i <= n; ++i) printf "A%d: =%s(%d)\n", i, f, i }'
