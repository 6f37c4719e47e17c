#!/usr/bin/env bash
# check_install.sh BUILD_DIR CONSUMER_SRC
# Installs the build into a scratch prefix and builds the consumer against
# it with find_package(moxfs) and with pkg-config, as C++17 and as C++20;
# each build runs.
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d /tmp/moxfs-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir moxfs)

for std in 17 20; do
  define=()
  [ "$std" = 20 ] && define=(-DCONSUMER_EXPECTS_CXX20)
  # find_package(moxfs)
  cmake -S "$src" -B "$scratch/cmake-build-$std" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD="$std" \
    -DCMAKE_CXX_FLAGS="${define[*]}" >/dev/null
  cmake --build "$scratch/cmake-build-$std" >/dev/null
  LD_LIBRARY_PATH=$prefix/lib "$scratch/cmake-build-$std/consumer"
  # pkg-config moxfs: the consumer's own -std comes first, as a build system puts it
  g++ -std=c++$std "${define[@]}" -o "$scratch/consumer-pc-$std" "$src/main.cpp" $(pkg-config --cflags --libs moxfs) \
    -Wl,-rpath,"$libdir"
  "$scratch/consumer-pc-$std"
done
echo "install_consumer: find_package and pkg-config builds ran, C++17 and C++20"
