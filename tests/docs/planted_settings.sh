#!/usr/bin/env bash
# The settings check (settings_check.py, as DocsCheck.SettingsTableMatchesCode
# runs it) against faults planted one at a time in a scratch copy of the
# program folders and docs/settings.md: each must fail the check, and the
# output must name the fault.  Changes that are not faults (a key written in
# another case) must pass.
#   planted_settings.sh <source tree> <python 3>
set -uo pipefail
top=$1
python=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

copy=$scratch/tree
mkdir -p "$copy/docs"
for d in runtime policy sarnex dgram auth nuvra standin; do cp -r "$top/$d" "$copy/$d"; done
cp "$top/docs/settings.md" "$copy/docs/settings.md"

check() { "$python" "$top/tests/docs/settings_check.py" "$copy" 2>&1; }

# expect <what> <wanted status> <text that must appear>...: runs the check
# on the copy as it is now.
expect() {
  local what=$1 wanted=$2
  shift 2
  local out rc
  out=$(check)
  rc=$?
  if [ "$rc" != "$wanted" ]; then
    echo "FAIL: $what: status $rc (wanted $wanted), output:"
    echo "$out"
    fail=1
    return
  fi
  local text
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL: $what: the output lacks '$text':"
      echo "$out"
      fail=1
      return
    fi
  done
  echo "ok: $what"
}

# plant <what> <file of the copy> <text to append> <wanted status> <expected>...:
# appends the text (its first line becomes line N+1 of the file; "@LINE@" in
# an expected text stands for that number), runs the check and puts the file
# back.
plant() {
  local what=$1 file=$copy/$2 text=$3 wanted=$4
  shift 4
  cp "$file" "$scratch/saved"
  local line=$(($(wc -l <"$file") + 1))
  printf '%s\n' "$text" >>"$file"
  local expected=()
  local e
  for e in "$@"; do expected+=("${e//@LINE@/$line}"); done
  expect "$what" "$wanted" "${expected[@]}"
  cp "$scratch/saved" "$file"
}

expect "the copy as it is" 0 "the table names the"

# A key read in the code without a row.
plant "a literal key without a row" runtime/net/sockutil.cc \
  'int planted_read() { return config_get_int("planted.unlisted_key", 0); }' 1 \
  "read in the code but not in the table of docs/settings.md: planted.unlisted_key (runtime/net/sockutil.cc:@LINE@)"

# A row no code reads.
plant "a row no code reads" docs/settings.md \
  '| `planted.unread_key` | bool | off | none | start | planted |' 1 \
  "in the table of docs/settings.md but read by no code: planted.unread_key (docs/settings.md:@LINE@)"

# A read whose key is not a literal, in a function the routes do not know.
plant "a non-literal key outside the routes" policy/verify.cc \
  'int planted_indirect(const char* name) { return config_get_bool(name, 0); }' 1 \
  "unnamed read: policy/verify.cc:@LINE@: the key name is a parameter of policy/verify.cc::planted_indirect"

# A non-literal key passed to a wrapper of the routes: the caller is named.
plant "a non-literal key through a wrapper" nuvra/nuvraui/nuvraui.cc \
  'bool planted_wrapped(const char* k, std::string& v) { return read_text_setting(k, "", v); }' 1 \
  "unnamed read: nuvra/nuvraui/nuvraui.cc:@LINE@: the key k is a parameter of nuvra/nuvraui/nuvraui.cc::planted_wrapped"

# A key read through the raw reader of config.cf.
plant "a raw read of config.cf" sarnex/location.cc \
  'int planted_raw(char* b) { return config_get_raw(paths_config_cf(), "planted.raw_key", b, 8); }' 1 \
  "read in the code but not in the table of docs/settings.md: planted.raw_key (sarnex/location.cc:@LINE@)"

# A new key under every proxy's prefix: one missing row for each program.
plant "a key under the proxies' prefix" dgram/engine.cc \
  'int planted_each(char* k) { return read_nonnegative("planted_each", 0, k, 64); }' 1 \
  "not in the table of docs/settings.md: tavrin.planted_each" \
  "not in the table of docs/settings.md: olvast.planted_each" \
  "not in the table of docs/settings.md: fesslid.planted_each"

# A family: a key formed with a format, named by the routes' placeholder.
plant "a key family" runtime/packet/kevent.cc \
  'int planted_family(int p) { char k[32]; snprintf(k, sizeof k, "planted.%d.port", p); return config_get_int(k, 0); }' 1 \
  "unnamed read: runtime/packet/kevent.cc:@LINE@"

# Keys compare without regard to case: a row and a read in other cases pass.
cp "$copy/docs/settings.md" "$scratch/saved.md"
sed -i 's/^| `stats.decimal_seconds` |/| `STATS.Decimal_Seconds` |/' "$copy/docs/settings.md"
grep -qF '`STATS.Decimal_Seconds`' "$copy/docs/settings.md" || { echo "FAIL: no row to change the case of"; fail=1; }
expect "a row in another case" 0 "the table names the"
cp "$scratch/saved.md" "$copy/docs/settings.md"
plant "a read in another case" runtime/stats/stats.cc \
  'int planted_case() { return config_get_int("Stats.Log_Names", 0); }' 0 "the table names the"

# A route whose function has gone: the table of routes must follow the code.
cp "$copy/auth/auth.cc" "$scratch/saved"
sed -i 's/\bslow_threshold\b/planted_threshold/g' "$copy/auth/auth.cc"
expect "a renamed wrapper" 1 "stale route: auth/auth.cc::slow_threshold" \
  "the key key is a parameter of auth/auth.cc::planted_threshold"
cp "$scratch/saved" "$copy/auth/auth.cc"

expect "the copy put back" 0 "the table names the"
exit $fail
