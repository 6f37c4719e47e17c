#!/usr/bin/env bash
# check_install.sh BUILD_DIR CONSUMER_SRC
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d /tmp/moxfs-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# find_package(moxfs)
cmake -S "$src" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$scratch/cmake-build/consumer"

# pkg-config moxfs
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir moxfs)
g++ -o "$scratch/consumer-pc" "$src/main.cpp" $(pkg-config --cflags --libs moxfs) -Wl,-rpath,"$libdir"
"$scratch/consumer-pc"
echo "install_consumer: find_package and pkg-config builds ran"
