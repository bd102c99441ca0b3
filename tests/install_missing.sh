# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by example/try.sh and tests/run_all.sh.
#
# found_command COMMAND: true where the command is on PATH or in the
# system's own folders, which a user's PATH on Debian lacks (losetup,
# mkfs.xfs and the like are installed there).
found_command() {
  PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin command -v "$1" >/dev/null
}

# missing_packages COMMAND:PACKAGE...: the Debian packages, of those named,
# whose command is not found (a COMMAND with a slash: a file that must
# exist). One package may stand for several words: "wine:wine wine64".
missing_packages() {
  local pair command
  for pair in "$@"; do
    command=${pair%%:*}
    case $command in
      */*) [ -e "$command" ] && continue ;;
      *) found_command "$command" && continue ;;
    esac
    echo "${pair#*:}"
  done | tr ' ' '\n' | awk 'NF && !seen[$0]++' | tr '\n' ' '
}

# install_packages PACKAGE...: installs them with apt-get (after apt-get
# update) as root, or through sudo; where that cannot be, says which
# packages are needed and fails. What apt-get prints goes to the file
# $TOVRIN_APT_LOG (by default tovrin-apt-get.log in the temporary folder),
# with one line here saying what is installed and where that log is.
install_packages() {
  (($#)) || return 0
  local sudo="" log=${TOVRIN_APT_LOG:-${TMPDIR:-/tmp}/tovrin-apt-get.log}
  if ! command -v apt-get >/dev/null; then
    echo "tovrin: install these (Debian's names) and run again: $*" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "tovrin: as root, run: apt-get update && apt-get install $*" >&2
      return 1
    fi
    # Without a terminal to ask for a password, only sudo that asks none.
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
      echo "tovrin: as root, run: apt-get update && apt-get install $*" >&2
      return 1
    fi
    sudo=sudo
  fi
  echo "== installing with apt-get (its output in $log): $*"
  if ! $sudo apt-get update >"$log" 2>&1 ||
    ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" \
      >>"$log" 2>&1; then
    echo "tovrin: apt-get could not install: $* (see $log)" >&2
    return 1
  fi
}
