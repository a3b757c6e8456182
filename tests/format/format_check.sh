#!/usr/bin/env bash
# The format check names a file that drifted from .clang-format and fails;
# it passes a formatted one; and it refuses to judge with a clang-format of
# another major version, saying which one it needs.
#   format_check.sh <source tree>
set -uo pipefail
top=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
expect() {  # expect <what> <wanted status> <status> <text that must appear> <output>
  if [ "$3" != "$2" ] || ! grep -qF -- "$4" <<<"$5"; then
    echo "FAIL: $1: status $3 (wanted $2), output:"; echo "$5"; fail=1
  fi
}

printf 'int  f( int a ){return a ;}\n' >"$scratch/drift.cc"
printf 'int f(int a) { return a; }\n' >"$scratch/tidy.cc"

out=$("$top/tools/format" --check "$scratch/tidy.cc" "$scratch/drift.cc" 2>&1); rc=$?
expect "drift" 1 $rc "$scratch/drift.cc" "$out"
grep -qF "$scratch/tidy.cc" <<<"$out" && { echo "FAIL: a formatted file was named"; fail=1; }
cmp -s "$scratch/drift.cc" <(printf 'int  f( int a ){return a ;}\n') || { echo "FAIL: --check changed the file"; fail=1; }

out=$("$top/tools/format" --check "$scratch/tidy.cc" 2>&1); rc=$?
expect "formatted" 0 $rc "formatted as clang-format 14" "$out"

# Only another major version on PATH (with the few tools the script uses).
mkdir "$scratch/bin"
for t in bash sh env dirname sed head cmp sort xargs nproc cat; do
  ln -s "$(command -v $t)" "$scratch/bin/$t"
done
printf '#!/bin/sh\necho "Debian clang-format version 16.0.6"\n' >"$scratch/bin/clang-format"
chmod +x "$scratch/bin/clang-format"
out=$(PATH="$scratch/bin" "$top/tools/format" --check "$scratch/tidy.cc" 2>&1); rc=$?
expect "other version" 2 $rc "clang-format 14 is needed" "$out"
expect "other version named" 2 $rc "version 16.0.6" "$out"
exit $fail
