#!/usr/bin/env bash
# run_demo.sh <builddir> <excel_host.exe> <add-in> <workbook>: the demo as
# scripts/demo runs it, with a copy of the add-in under a stem of its own so
# that its workers and their files stay out of other tests' way.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
builddir=$1 host=$2 addin=$3 workbook=$4
copy=$builddir/tests/wine/ombrel_demo.xll
cp "$addin" "$copy"
bash "$root/scripts/demo-workers" "$builddir" ombrel_demo
exec bash "$root/scripts/wine-run" "$host" --first-values "$copy" "$workbook"
