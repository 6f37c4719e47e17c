#!/usr/bin/env bash
# Installs every Debian package moxfs needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # tool chain
  build-essential g++ cmake pkg-config git
  # libraries the library links or loads at run time
  libboost1.74-all-dev libspdlog-dev libfmt-dev
  # the profile as JSON (Boost 1.74 has no Boost.JSON)
  nlohmann-json3-dev
  libjemalloc-dev libjemalloc2
  libglusterfs-dev glusterfs-common
  # GlusterFS server and client for the test volume and the FUSE comparison
  glusterfs-server glusterfs-client
  # tests, benchmarks, command-line tool
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libxxhash-dev libssl-dev
  # the tool's shell splits its lines into words as sh does (g_shell_parse_argv)
  libglib2.0-dev
  # the tests that watch the tool's system calls (fsync before rename)
  strace
  # checking the tool's sum against the local checkers; its man page
  xxhash help2man
  # fuzzing (libFuzzer)
  clang libclang-rt-14-dev
  # memory checking (scripts/leakcheck.sh)
  valgrind python3
  # performance report
  fio gnuplot-nox procps psmisc
  # the three-server cluster in namespaces (scripts/cluster.sh)
  iproute2 util-linux
)

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
