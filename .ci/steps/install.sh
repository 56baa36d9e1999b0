#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed library as an adopter meets it: install into a temporary
# prefix and move the tree elsewhere (the package files must not remember
# where they were installed), then build the README's host example twice,
# with pkg-config's flags and with find_package, run each with the module
# the package names, and compare their pictures with tavrix-filter's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci
[ -x "$build/tavrix-filter" ] || scripts/test.sh "$build"
jobs=${TAVRIX_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
pc_dir=$(dirname "$(find "$prefix" -name tavrix_img_filter.pc)")
export PKG_CONFIG_PATH=$pc_dir

echo "-- the package files"
version=$(pkg-config --modversion tavrix_img_filter)
grep -q "^#define TAVRIX_IMG_FILTER_VERSION_STRING \"$version\"$" \
  "$prefix/include/tavrix/img_filter.h"
grep -q '^License: MIT$' "$pc_dir/tavrix_img_filter.pc"
grep -q 'MIT License' "$prefix/share/doc/tavrix_img_filter/LICENSE"
module=$(pkg-config --variable=module tavrix_img_filter)
[ -f "$module" ] || { echo "pkg-config names a module that is not there: $module"; exit 1; }
portable_module=$(pkg-config --variable=portable_module tavrix_img_filter)
[ -f "$portable_module" ] ||
  { echo "pkg-config names a portable module that is not there: $portable_module"; exit 1; }
grep -q "tavrix_img_filter version $version" "$portable_module"
case "$(pkg-config --cflags tavrix_img_filter)" in
  *"$prefix"*) ;;
  *) echo "pkg-config --cflags does not point into the moved tree"; exit 1 ;;
esac
"$prefix/bin/tavrix-filter" --version | grep -qx "tavrix-filter $version"

echo "-- the README's host example"
cmake -DREADME=README.md -DOUTPUT="$work/host.c" -P cmake/extract_host_example.cmake
# Two frames of random mosaic bytes; what tavrix-filter makes of each, one
# after the other, is what the host must write.
: >"$work/want.raw"
for f in 1 2; do
  head -c $((384 * 256)) /dev/urandom >"$work/f$f.raw"
  "$prefix/bin/tavrix-filter" demosaic-edge "$work/f$f.raw" "$work/one.raw" \
    --size 384x256 --format bayer_rggb8
  cat "$work/one.raw" >>"$work/want.raw"
done
cat "$work/f1.raw" "$work/f2.raw" >"$work/frames.raw"

check_host() {  # HOST MODULE
  rm -f "$work/rgb4.raw"
  "$1" "$2" 384 256 "$work/frames.raw" "$work/rgb4.raw"
  cmp "$work/rgb4.raw" "$work/want.raw"
}

echo "-- built with pkg-config --cflags, module from --variable=module"
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags tavrix_img_filter) "$work/host.c" \
  -ldl -o "$work/host_pkg_config"
check_host "$work/host_pkg_config" "$module"
echo "-- the same host with the portable module pkg-config names"
check_host "$work/host_pkg_config" "$portable_module"

echo "-- built with find_package, module from the target's TARGET_FILE"
cmake -S tests/installed_host -B "$work/host_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DHOST_SOURCE="$work/host.c" >/dev/null
cmake --build "$work/host_build" -j "$jobs" >/dev/null
check_host "$work/host_build/host" "$(cat "$work/host_build/module_path.txt")"
check_host "$work/host_build/host" "$(cat "$work/host_build/portable_module_path.txt")"
echo "-- installed package: pkg-config and find_package hosts agree with tavrix-filter"
