# SPDX-License-Identifier: MIT
# Sourced by the scripts that run Windows programs under wine: a wine
# prefix of the build directory's own (created on first use: wineboot
# takes a few seconds), no debug output, and no debugger on a crash (the
# programs' exit codes and output tell).
# Usage: source scripts/wine-env.sh BUILD-DIR; then "$TAVRIX_WINE" prog.exe
TAVRIX_WINE=$(command -v wine64 || true)
[ -n "$TAVRIX_WINE" ] || TAVRIX_WINE=/usr/lib/wine/wine64
[ -x "$TAVRIX_WINE" ] || { echo "wine64 not found (Debian package wine64)" >&2; return 1; }
export TAVRIX_WINE
export WINEPREFIX=${WINEPREFIX:-$(cd "$1" && pwd)/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$TAVRIX_WINE" wineboot --init > /dev/null 2>&1
  aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  "$TAVRIX_WINE" reg add "$aedebug" /v Auto /t REG_SZ /d 0 /f > /dev/null 2>&1
  "$TAVRIX_WINE" reg delete "$aedebug" /v Debugger /f > /dev/null 2>&1 || true
fi
