#!/usr/bin/env bash
# tools/install-deps changes only what it installs.  It runs in a private
# mount namespace against stub package and service tools (each logs its
# arguments) and over empty private service directories: apache2 is on the
# "machine" before the run, and the stub apt-get brings in nginx (its unit
# and its init script) and asks the policy-rc.d in place what maintainer
# scripts would ask.  Checked: nothing stops, disables, masks or restarts
# the service that was there, the policy let it act and refused the new one,
# the new one is stopped and disabled, the policy file the run placed is gone
# (a machine's own one is kept), --host asks apt-get for the host's packages
# only, and nothing is done when nothing is missing.  The machine's own
# /lib/systemd/system, /etc/systemd/system, /etc/init.d and /usr/sbin are
# left as they were (checked from outside the namespace).
#   install_deps_check.sh <source tree> [install-deps to check]
set -uo pipefail
top=$1
script=$(realpath "${2:-$top/tools/install-deps}")
self=$(realpath "$0")

# The machine's own files the stubs would write, and the marker they write.
watched=(/lib/systemd/system/{apache2,nginx}.service /etc/systemd/system/{apache2,nginx}.service
  /etc/init.d/{apache2,nginx} /usr/sbin/policy-rc.d)
machine_state() {
  local f
  for f in "${watched[@]}"; do
    if [ -e "$f" ]; then echo "$f $(md5sum <"$f")"; else echo "$f absent"; fi
  done
  grep -ls -F -e "$MARK" /lib/systemd/system/* /etc/systemd/system/* /etc/init.d/* /usr/sbin/* || true
}

if [ "${INSTALL_DEPS_CHECK_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root (private mounts over the service directories)"; exit 77
  fi
  if ! command -v unshare >/dev/null; then echo "SKIP: unshare is not installed"; exit 77; fi
  if ! unshare -m true 2>/dev/null; then echo "SKIP: no mount namespace can be made here"; exit 77; fi
  export MARK="install-deps-check-$$-$RANDOM"
  scratch=$(mktemp -d)
  state_before=$(machine_state)
  INSTALL_DEPS_CHECK_INSIDE=1 unshare -m "$self" "$top" "$script" "$scratch"; rc=$?
  state_after=$(machine_state)
  if [ "$state_before" != "$state_after" ]; then
    echo "FAIL: the machine's own service files changed:"
    diff <(echo "$state_before") <(echo "$state_after"); rc=1
  fi
  # Empty here: everything under it was mounted in the namespace only.
  rmdir "$scratch" || rc=1
  exit $rc
fi

# In the namespace.  Set-up faults end the check before anything is removed.
scratch=$3
die() { echo "FAIL: set-up: $*"; exit 1; }
mount --make-rprivate / || die "mount --make-rprivate /"
mount -t tmpfs tmpfs "$scratch" || die "tmpfs on $scratch"
mkdir "$scratch"/{bin,log,state,sbin.real} || die "mkdir"
mount --bind /usr/sbin "$scratch/sbin.real" || die "a view of /usr/sbin"
mount -o remount,bind,ro "$scratch/sbin.real" || die "a read-only view of /usr/sbin"
private=(/lib/systemd/system /etc/systemd/system /etc/init.d /usr/sbin)
for d in "${private[@]}"; do
  mount -t tmpfs tmpfs "$d" || die "tmpfs on $d"
  [ "$(stat -f -c %T "$d")" = tmpfs ] || die "$d is not private"
  touch "$d/.$MARK" || die "$d"
done
log=$scratch/log state=$scratch/state
touch "$log/.$MARK" "$state/.$MARK"

# The stubs.  Each logs "<name> <arguments>" to $log/calls, then runs its
# body (@LOG@, @STATE@ and @MARK@ filled in).
stub() {  # stub <name>, the body on standard input
  { printf '#!/bin/sh\necho "%s $*" >>@LOG@/calls\n' "$1"; cat; } |
    sed -e "s|@LOG@|$log|g" -e "s|@STATE@|$state|g" -e "s|@MARK@|$MARK|g" >"$scratch/bin/$1"
  chmod 755 "$scratch/bin/$1"
}
# Not installed: the packages named in $state/missing ("*": all of them).
stub dpkg-query <<'EOF'
for a; do
  case $a in -*) continue ;; esac
  found=
  while read -r m; do [ "$m" = "$a" ] || [ "$m" = '*' ] && found=1; done <@STATE@/missing
  [ -n "$found" ] || printf 'install ok installed'
done
exit 0
EOF
# install: records the packages; nginx-light brings in nginx's unit and init
# script; the maintainer scripts ask policy-rc.d (as invoke-rc.d and
# deb-systemd-invoke do) to start nginx and to restart the upgraded apache2.
stub apt-get <<'EOF'
seen=0
for a; do
  if [ $seen = 1 ]; then
    case $a in -*) ;; *) echo "$a" >>@LOG@/installed ;; esac
  elif [ "$a" = install ]; then
    seen=1
  fi
done
[ $seen = 1 ] || exit 0
if grep -qx nginx-light @LOG@/installed; then
  printf '[Unit]\n# @MARK@\n' >/lib/systemd/system/nginx.service
  printf '#!/bin/sh\n# @MARK@\n' >/etc/init.d/nginx
  chmod 755 /etc/init.d/nginx
fi
if [ -x /usr/sbin/policy-rc.d ]; then
  echo 'policy-rc.d in place' >>@LOG@/policy
  for q in 'nginx start' '--quiet nginx start' 'nginx.service start' 'apache2 restart' \
    '--quiet apache2 restart' 'apache2.service restart' 'apache2 start'; do
    # shellcheck disable=SC2086 # one query, split into its words
    /usr/sbin/policy-rc.d $q >/dev/null 2>&1
    echo "$q -> $?" >>@LOG@/policy
  done
fi
[ ! -e @STATE@/apt-fails ] || exit 100
EOF
for t in apt debconf-set-selections systemctl invoke-rc.d update-rc.d service deb-systemd-invoke \
  deb-systemd-helper sudo; do
  stub "$t" </dev/null
done
# What /usr/sbin held, but no policy-rc.d, and the service tools there are
# the stubs; the real package and service tools in /usr/bin are stubs too.
cp -rsP "$scratch"/sbin.real/* /usr/sbin/ || die "links in /usr/sbin"
rm -f /usr/sbin/policy-rc.d
for t in invoke-rc.d update-rc.d service; do ln -sf "$scratch/bin/$t" "/usr/sbin/$t" || die "stub $t"; done
for t in apt-get apt dpkg-query systemctl debconf-set-selections deb-systemd-invoke deb-systemd-helper; do
  if [ -e "/usr/bin/$t" ]; then mount --bind "$scratch/bin/$t" "/usr/bin/$t" || die "stub over /usr/bin/$t"; fi
done
export PATH="$scratch/bin:$PATH"

fail=0
bad() { echo "FAIL: $case_name: $*"; fail=1; }
# A fresh machine: apache2 (unit and init script) and nothing else.
reset() {  # reset <missing packages...>
  case_name=$1; shift
  local d
  for d in "${private[@]}" "$log" "$state"; do  # only what this check mounted
    [ "$(stat -f -c %T "$d")" = tmpfs ] || die "$d is not private"
    [ -e "$d/.$MARK" ] || die "$d is not the one this check mounted"
  done
  rm -rf /lib/systemd/system/* /etc/systemd/system/* /etc/init.d/* /usr/sbin/policy-rc.d "${log:?}"/* "${state:?}"/*
  printf '[Unit]\n# %s\n' "$MARK" >/lib/systemd/system/apache2.service
  printf '#!/bin/sh\n# %s\n' "$MARK" >/etc/init.d/apache2
  chmod 755 /etc/init.d/apache2
  printf '%s\n' "$@" >"$state/missing"
  touch "$log/calls" "$log/installed" "$log/policy"
}
run() {  # run [options]: the script's status in $status, its output in $out
  out=$("$script" "$@" </dev/null 2>&1); status=$?
}
service_calls() { grep -E '^(systemctl|invoke-rc.d|update-rc.d|service|deb-systemd-invoke|deb-systemd-helper) ' "$log/calls"; }
names() { grep -E "(^| )$1(\.service)?( |\$)"; }
apache_left_alone() {
  local c
  c=$(service_calls | names apache2)
  [ -z "$c" ] || bad "the service that was there was touched: $c"
  if [ ! -e /lib/systemd/system/apache2.service ] || [ ! -e /etc/init.d/apache2 ]; then
    bad "apache2's files are gone"
  fi
}
nginx_kept_from_starting() {
  service_calls | names nginx | grep -Eq '^(systemctl .*(disable|mask)|update-rc.d nginx disable)' ||
    bad "the new nginx was not disabled: $(service_calls)"
  service_calls | names nginx | grep -Eq '^(systemctl .*(--now|stop)|invoke-rc.d .*nginx stop)' ||
    bad "the new nginx was not stopped: $(service_calls)"
}
policy_answers() {  # the policy's answer (status) for every query of a service
  local want=$2 line
  while read -r line; do
    [ "${line##* -> }" = "$want" ] || bad "while apt ran, policy-rc.d answered $line (wanted $want)"
  done < <(grep -E "(^| )$1(\.service)? " "$log/policy")
}
installed_exactly() {
  local got want
  got=$(sort -u "$log/installed" | xargs)
  want=$(printf '%s\n' "$@" | sort -u | xargs)
  [ "$got" = "$want" ] || bad "apt-get installed [$got], wanted [$want]"
}

for apt_fails in 0 1; do
  reset "an old apache2 stays, a new nginx is kept from starting (apt-get fails: $apt_fails)" nginx-light libpcap-dev
  [ $apt_fails = 1 ] && touch "$state/apt-fails"
  run
  if [ $apt_fails = 1 ]; then
    [ $status != 0 ] || bad "status 0 though apt-get failed"
  else
    [ $status = 0 ] || bad "status $status: $out"
  fi
  installed_exactly nginx-light libpcap-dev
  apache_left_alone
  nginx_kept_from_starting
  grep -qx 'policy-rc.d in place' "$log/policy" || bad "no policy-rc.d while apt ran"
  grep -q '^nginx' "$log/policy" || bad "the policy was not asked: $(cat "$log/policy")"
  policy_answers apache2 0
  policy_answers nginx 101
  [ ! -e /usr/sbin/policy-rc.d ] || bad "the policy-rc.d the run placed is still there"
done

reset "the machine's own policy-rc.d is kept" nginx-light
printf '#!/bin/sh\n# %s\nexit 101\n' "$MARK" >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
own=$(cat /usr/sbin/policy-rc.d)
run
[ $status = 0 ] || bad "status $status: $out"
[ "$(cat /usr/sbin/policy-rc.d 2>/dev/null)" = "$own" ] || bad "the machine's policy-rc.d was replaced or removed"
apache_left_alone
nginx_kept_from_starting

reset "--host installs only what a firewall host needs" '*'
run --host
[ $status = 0 ] || bad "status $status: $out"
installed_exactly build-essential cmake ninja-build libssl-dev libpcap-dev libldap-dev libgtest-dev libgmock-dev python3
c=$(service_calls)
[ -z "$c" ] || bad "services touched though none was brought in: $c"
[ ! -e /usr/sbin/policy-rc.d ] || bad "the policy-rc.d the run placed is still there"

for opt in "" --host; do
  reset "nothing missing ($opt): nothing done"
  run ${opt:+"$opt"}
  [ $status = 0 ] || bad "status $status"
  [ -z "$out" ] || bad "output: $out"
  c=$(grep -v '^dpkg-query ' "$log/calls")
  [ -z "$c" ] || bad "calls made: $c"
  [ ! -e /usr/sbin/policy-rc.d ] || bad "a policy-rc.d was placed"
done

reset "--help" '*'
run --help
[ $status = 0 ] || bad "status $status"
grep -q -- '--host' <<<"$out" || bad "no --host in: $out"
reset "an unknown option is refused" '*'
run --hots
[ $status = 2 ] || bad "status $status"
grep -q -- '--hots' <<<"$out" || bad "the option is not named in: $out"
[ ! -s "$log/calls" ] || bad "calls made: $(cat "$log/calls")"

[ $fail = 0 ] && echo "install-deps: every case holds"
exit $fail
