# SPDX-License-Identifier: MIT
# The Debian packages each quick-start command needs, and what installs the
# missing ones (with sudo when not root). Sourced by scripts/demo.sh and
# scripts/test.sh; CI installs its own list (.ci/run, .ci/packages).

# scripts/demo.sh: the module and tavrix-filter.
# (libtiff and LibRaw for its TIFF/DNG files and camera raw input; pkg-config
# finds LibRaw).
demo_packages=(cmake g++ make pkg-config libpng-dev libtiff-dev libraw-dev)
# scripts/test.sh: the same, the test suites and the benchmarks, numpy
# and pytest for the Python package's tests (CTest leaves those out without
# them), and GStreamer for the plugin in gst/ and its tests.
test_packages=("${demo_packages[@]}" binutils libgtest-dev libgmock-dev libbenchmark-dev
               python3-numpy python3-pytest
               libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
               gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)

install_missing() {
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "== no apt-get here; make sure these are installed: $*"
    return
  fi
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "== installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}
