# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by example/try.sh and tests/run_all.sh.
#
# missing_packages COMMAND:PACKAGE...: the Debian packages, of those named,
# whose command is not found on PATH (a COMMAND with a slash: a file that
# must exist). One package may stand for several words: "wine:wine wine64".
missing_packages() {
  local pair command
  for pair in "$@"; do
    command=${pair%%:*}
    case $command in
      */*) [ -e "$command" ] && continue ;;
      *) command -v "$command" >/dev/null && continue ;;
    esac
    echo "${pair#*:}"
  done | tr ' ' '\n' | awk 'NF && !seen[$0]++' | tr '\n' ' '
}

# install_packages PACKAGE...: installs them with apt-get (after apt-get
# update) as root, or through sudo; where that cannot be, says which
# packages are needed and fails.
install_packages() {
  (($#)) || return 0
  local sudo=""
  if ! command -v apt-get >/dev/null; then
    echo "tovrin: install these (Debian's names) and run again: $*" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "tovrin: as root, run: apt-get update && apt-get install $*" >&2
      return 1
    fi
    sudo=sudo
  fi
  echo "== installing with apt-get: $*"
  if ! $sudo apt-get update ||
    ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"; then
    echo "tovrin: apt-get could not install: $*" >&2
    return 1
  fi
}
