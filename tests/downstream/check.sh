#!/usr/bin/env bash
# Installs a configured zarn build into a temporary prefix and builds a tiny
# C project against it twice: through find_package(zarn) and through
# pkg-config. Each program runs and must restore its buffer.
#   tests/downstream/check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libzarn.so.0' | head -n 1)")
[ -n "$libdir" ] && [ -L "$libdir/libzarn.so" ] && [ -L "$libdir/libzarn.so.0" ] || {
  echo "downstream: libzarn.so and its soname link are not installed"; exit 1; }
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "--- find_package(zarn)"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/codec_user"
if [ -x "$work/cmake/store_user" ]; then "$work/cmake/store_user"; fi

echo "--- pkg-config zarn"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/pc_codec_user" "$here/codec_user.c" $(pkg-config --cflags --libs zarn)
"$work/pc_codec_user"
if pkg-config --exists zarn-store; then
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "$work/pc_store_user" "$here/store_user.c" $(pkg-config --cflags --libs zarn-store)
  "$work/pc_store_user"
fi
echo "downstream: ok"
