#!/bin/sh
# Checks with objdump that the library exports exactly its five entry points
# with ordinals 1 to 5.
set -eu
objdump_tool=$1
library=$2
table=$("$objdump_tool" -p "$library" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')
base=$("$objdump_tool" -p "$library" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')
printf '%s\n' "$table"
expected="1 DllCanUnloadNow
2 DllGetClassObject
3 DllInstall
4 DllRegisterServer
5 DllUnregisterServer"
actual=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((index + base)) $name"; done)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports (ordinal base $base):"
  printf '%s\n' "$actual"
  exit 1
fi
echo "exports by ordinal: OK"
