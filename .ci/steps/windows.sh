#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The module as a Windows DLL: cross-built with mingw-w64 together with the
# portable test programs, inspected as a PE file, the tests run under wine,
# and the same fixed cases of every family run on the Linux module and on
# the DLL with their outputs compared byte for byte.
# TAVRIX_CROSS_CASES sets the cases per family of that comparison (default
# 1000).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-ci-windows
linux=build-ci
jobs=${TAVRIX_JOBS:-$(nproc)}
cases=${TAVRIX_CROSS_CASES:-1000}
start=$(date +%s)

mkdir -p "$build"
log=$build/cross-build.log
# wine's first start (wineboot) takes a while: let it run beside the build.
source scripts/wine-env.sh "$build" &
wine_boot=$!

scripts/build-windows.sh "$build" -DTAVRIX_BUILD_TESTS=ON > "$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
cmake --build "$build" -j "$jobs" >> "$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
echo "-- cross build: $(( $(date +%s) - start )) s"

echo "-- the README's Windows host example compiles"
sed -n '/^<!-- windows host example -->$/,/^```$/p' README.md | sed '1,2d;$d' > "$build/host_example.c"
grep -q LoadLibraryW "$build/host_example.c"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Werror -Wno-unused-function -mxsave -Iinclude \
  -c "$build/host_example.c" -o "$build/host_example.o"

echo "-- PE inspection"
cmake -DMODULE="$build/tavrix_img_filter_dll_avx2.dll" -DOBJDUMP=x86_64-w64-mingw32-objdump \
  -P tests/check_pe_module.cmake

wait "$wine_boot"
echo "-- tests under wine"
scripts/run-windows-tests.sh "$build"

echo "-- Linux module vs DLL, $cases cases per family"
[ -x "$linux/tests/cross_build_outputs" ] || scripts/test.sh "$linux"
source scripts/wine-env.sh "$build"
linux_rc=0 windows_rc=0
"$linux/tests/cross_build_outputs" "$linux/tavrix_img_filter_dll_avx2.so" "$cases" \
  > "$build/outputs-linux.txt" || linux_rc=$?
(cd "$build" && "$TAVRIX_WINE" ./cross_build_outputs.exe tavrix_img_filter_dll_avx2.dll "$cases") \
  > "$build/outputs-windows.raw" || windows_rc=$?
tr -d '\r' < "$build/outputs-windows.raw" > "$build/outputs-windows.txt"
if ! cmp -s "$build/outputs-linux.txt" "$build/outputs-windows.txt"; then
  diff "$build/outputs-linux.txt" "$build/outputs-windows.txt" | head -n 40
  echo "Linux module and DLL differ"; exit 1
fi
if [ "$linux_rc" -ne 0 ] || [ "$windows_rc" -ne 0 ]; then
  echo "cases failed their checks (exit codes: Linux $linux_rc, Windows $windows_rc)"; exit 1
fi
echo "$(wc -l < "$build/outputs-linux.txt") cases, identical outputs, every check passed"
echo "-- windows step: $(( $(date +%s) - start )) s"
