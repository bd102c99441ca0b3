#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Proves the README's first steps on a bare Debian system: a minimal
# debootstrap of each RELEASE named (bookworm, trixie) from the mirror this
# machine's apt uses, in which the README's steps run as written: install
# git, clone the source (here the local copy: this tree's branch, as
# committed), then its two commands. Prints the time and the closing line of
# each command, what the test command installed and how much disk the
# system took.
#
#   bash tests/bare_system.sh bookworm trixie      # as root
#
# Not part of the test command: it needs root and downloads several hundred
# MB for each release. The chroot has /proc, /sys and /dev (loop devices and
# /dev/fuse included) bound in from this machine and shares its kernel, so
# nothing that depends on the kernel (file systems, locks, ACLs) is checked
# on the release's own kernel.
#
# TOVRIN_BARE_DIR: where the systems and their logs are made (default
# /var/tmp). TOVRIN_JOBS: the parallel jobs of the test command inside
# (default 4). --keep: leave each system in place (its mounts are always
# undone). --user: the two commands run as a user of the system with
# password-less sudo (git and sudo installed by root first), not as root.
#
# What it prints is where the documents' figures of what the commands
# install, download, take on the disk and take in time come from.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=0
as_user=0
releases=()
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    --user) as_user=1 ;;
    -*) echo "usage: $0 [--keep] [--user] RELEASE..." >&2 && exit 2 ;;
    *) releases+=("$arg") ;;
  esac
done
if ((${#releases[@]} == 0)); then
  echo "usage: $0 [--keep] [--user] RELEASE... (bookworm, trixie)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bare_system.sh: run as root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  echo "bare_system.sh: apt-get install debootstrap" >&2
  exit 1
fi
jobs=${TOVRIN_JOBS:-4}
base=${TOVRIN_BARE_DIR:-/var/tmp}

# The Debian archive this machine's apt uses (its first one that is not the
# security archive), in either form of sources file.
machine_mirror() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }
         /^URIs:/ { print $2 }' |
    grep -v -- '-security' | head -n1
}
mirror=$(machine_mirror)
if [ -z "$mirror" ]; then
  echo "bare_system.sh: no Debian mirror found in /etc/apt/sources.list*" >&2
  exit 1
fi
branch=$(git -C "$top" rev-parse --abbrev-ref HEAD)
commit=$(git -C "$top" rev-parse --short HEAD)

# Every mount at or under the folder, the deepest first.
mounts_under() {
  findmnt -rn -o TARGET | awk -v d="$1" '$0 == d || index($0, d "/") == 1' |
    sort -r
}

# Undoes every mount of the system; true only where none is left.
unmount_all() {
  local target
  for target in $(mounts_under "$1"); do
    umount -R "$target" 2>/dev/null || umount -l "$target"
  done
  [ -z "$(mounts_under "$1")" ]
}

bind_host() {
  local root=$1
  mount -t proc proc "$root/proc" &&
    mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" &&
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
}

# in_chroot ROOT COMMAND: runs a shell command in the system as root, from
# /root, with a plain environment.
in_chroot() {
  chroot "$1" /usr/bin/env -i HOME=/root USER=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TOVRIN_JOBS="$jobs" /bin/bash -c "cd /root && $2"
}

# The user the commands run as with --user, and its home.
user=tester
home=/home/$user

# as_runner ROOT COMMAND: runs a shell command as the one who runs the two
# commands (root, or with --user the user, with a user's default PATH),
# from its home.
as_runner() {
  if ((as_user)); then
    chroot "$1" /usr/bin/env -i HOME="$home" USER="$user" LANG=C.UTF-8 \
      TERM=dumb PATH=/usr/local/bin:/usr/bin:/bin TOVRIN_JOBS="$jobs" \
      /usr/bin/setpriv --reuid="$user" --regid="$user" --init-groups \
      /bin/bash -c "cd $home && $2"
  else
    in_chroot "$1" "$2"
  fi
}

installed_count() {
  in_chroot "$1" "dpkg-query -f '\${db:Status-Abbrev}\n' -W | grep -c '^ii'"
}

used_mb() {
  du -sxm "$1" | cut -f1
}

# timed NAME ROOT LOG COMMAND: runs a step of the two commands in the
# system, its output to LOG; prints its time and status, and returns its
# status.
timed() {
  local name=$1 root=$2 log=$3 start=$SECONDS status
  as_runner "$root" "$4" >"$log" 2>&1
  status=$?
  echo "$name: status $status in $((SECONDS - start)) s (log: $log)"
  return "$status"
}

# The apt lines that say how much a step downloaded and took on the disk.
apt_sizes() {
  grep -E '^(Need to get|After this operation|[0-9]+ upgraded)' "$1" |
    sed 's/^/    /'
}

# The home of the one who runs the two commands, inside the system.
runner_home() {
  if ((as_user)); then echo "$home"; else echo /root; fi
}

prove_release() {
  local release=$1 root logs status=0 before after deb_status
  root=$(mktemp -d "$base/tovrin-bare-$release.XXXXXX")
  chmod 755 "$root" # a system's root: other users must reach its files
  logs=$root.logs
  mkdir -p "$logs"
  echo "== $release: a minimal Debian system in $root, from $mirror"
  echo "   (a chroot: it shares this machine's kernel, $(uname -r))"
  # shellcheck disable=SC2064
  trap "unmount_all '$root'" EXIT
  trap 'exit 130' INT TERM
  if ! debootstrap --variant=minbase "$release" "$root" "$mirror" \
    >"$logs/debootstrap.log" 2>&1; then
    echo "$release: debootstrap failed (log: $logs/debootstrap.log)"
    return 1
  fi
  echo "$release: minbase installed: $(installed_count "$root") packages, $(used_mb "$root") MB"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The local copy to clone: this tree's branch as committed.
  git clone --quiet --bare --branch "$branch" "$top" "$root/srv/tovrin.git"
  if ! bind_host "$root"; then
    echo "$release: the host's /proc, /sys or /dev could not be bound"
    unmount_all "$root"
    return 1
  fi

  before=$(installed_count "$root")
  if ((as_user)); then
    in_chroot "$root" "apt-get update && apt-get install -y git sudo &&
      useradd -m -s /bin/bash $user &&
      echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user &&
      chmod 440 /etc/sudoers.d/$user && chown -R $user: /srv/tovrin.git" \
      >"$logs/git.log" 2>&1 || status=1
    echo "apt-get install git sudo, and the user $user with password-less sudo: status $status"
  else
    timed "apt-get install git" "$root" "$logs/git.log" \
      "apt-get update && apt-get install -y git" || status=1
  fi
  apt_sizes "$logs/git.log"
  timed "git clone (branch $branch, $commit)" "$root" "$logs/clone.log" \
    "git clone /srv/tovrin.git tovrin" || status=1

  timed "bash example/try.sh" "$root" "$logs/try.log" \
    "cd tovrin && bash example/try.sh" || status=1
  grep -E '^== (tovrin|installing)' "$logs/try.log" | sed 's/^/    /'
  cp "$root/tmp/tovrin-apt-get.log" "$logs/try-apt-get.log" 2>/dev/null &&
    apt_sizes "$logs/try-apt-get.log"
  after=$(installed_count "$root")
  echo "    packages: $before before git, $after after try.sh; $(used_mb "$root") MB in all"

  # The Debian package on what try.sh installed: without dpkg-dev it must
  # stop and name it rather than build a package without Depends.
  timed "cpack -G DEB after try.sh's set-up" "$root" "$logs/deb-bare.log" \
    "cd tovrin && cmake -S . -B build-deb -DTOVRIN_TESTS=OFF >/dev/null &&
     cmake --build build-deb -j$jobs >/dev/null && cd build-deb && cpack -G DEB"
  deb_status=$?
  echo "    said: $(grep -A3 'CMake Error' "$logs/deb-bare.log" | tail -n+2 | tr -s ' \n' ' ')"
  if in_chroot "$root" "command -v dpkg-shlibdeps" >/dev/null; then
    [ "$deb_status" -eq 0 ] || status=1
  elif [ "$deb_status" -eq 0 ] ||
    ! tr -s ' \n' ' ' <"$logs/deb-bare.log" | grep -q 'apt-get install dpkg-dev file'; then
    echo "    (without dpkg-dev it did not stop with the sentence naming it)"
    status=1
  fi
  rm -rf "$root$(runner_home)/tovrin/build-deb"

  # What the cross compiler alone would take (apt-get asks, is told no).
  echo "the cross compiler, g++-mingw-w64-x86-64-posix, would take:"
  in_chroot "$root" "apt-get install --assume-no g++-mingw-w64-x86-64-posix" \
    >"$logs/mingw.log" 2>&1
  apt_sizes "$logs/mingw.log"

  before=$after
  timed "bash tests/run_all.sh (TOVRIN_JOBS=$jobs)" "$root" "$logs/run_all.log" \
    "cd tovrin && bash tests/run_all.sh" || status=1
  cp "$root/tmp/tovrin-apt-get.log" "$logs/run_all-apt-get.log" 2>/dev/null &&
    apt_sizes "$logs/run_all-apt-get.log"
  grep -E '^== .*(done|FAILED) in [0-9]+ s$' "$logs/run_all.log" | sed 's/^/    /'
  echo "    closing line: $(tail -n1 "$logs/run_all.log")"
  timed "cpack -G DEB after the test command" "$root" "$logs/deb.log" \
    "cd tovrin/build && cpack -G DEB && dpkg-deb -f tovrin_*.deb Depends" || status=1
  echo "    Depends: $(tail -n1 "$logs/deb.log")"
  after=$(installed_count "$root")
  echo "    packages: $after after the test command ($((after - before)) installed by it);" \
    "$(used_mb "$root") MB in all, the build folders $(du -scm "$root$(runner_home)"/tovrin/build* | tail -n1 | cut -f1) MB"

  if ! unmount_all "$root"; then
    echo "$release: mounts are left under $root: $(mounts_under "$root" | tr '\n' ' ')"
    return 1
  fi
  trap - EXIT INT TERM
  if ((keep)); then
    echo "$release: kept in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  return "$status"
}

overall=0
for release in "${releases[@]}"; do
  prove_release "$release" || overall=1
done
exit "$overall"
