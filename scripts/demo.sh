#!/bin/sh
# The main job: registers the proxy/stub DLL and the demo host in the build
# tree's wine prefix, then shows the demo host through the command-line
# client, out of process: the servers registered, status, browse tree,
# attributes, raw and processed
# reads. Called by ./run with the build directory; usable on its own too.
set -eu

[ $# -eq 1 ] || { echo "usage: $0 <build dir>" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
BIN="$BUILD/bin"
SERVER="OpcHdaDemo.Historian"

# ./run exports the prefix and keeps its wineserver; standalone, use the tree's own.
export WINEPREFIX="${WINEPREFIX:-$BUILD/wine}" WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

for binary in opchda_ps.dll opchda_demo.exe opchda_demo.config.xml opchda_client.exe; do
    [ -f "$BIN/$binary" ] || { echo "demo: $BIN/$binary is missing; build first (./run build)" >&2; exit 1; }
done

# Windows programs get Windows paths; standard input stays closed so that no
# wine process waits on the terminal.
win() { wine "$@" </dev/null; }
winpath() { winepath -w "$1" 2>/dev/null; }

echo "Registering the proxy/stub DLL and the demo host in $WINEPREFIX"
win regsvr32 /s "$(winpath "$BIN/opchda_ps.dll")" || { echo "demo: registering opchda_ps.dll failed" >&2; exit 1; }
win "$BIN/opchda_demo.exe" -regserver || { echo "demo: opchda_demo.exe -regserver failed" >&2; exit 1; }
# The host's exit status does not carry the registration's result: look for the ProgID.
win reg query "HKCR\\$SERVER\\CLSID" >/dev/null 2>&1 ||
    { echo "demo: $SERVER is not registered (is opchda_demo.config.xml beside the executable?)" >&2; exit 1; }

client() {
    shown=""
    for word in "$@"; do
        case "$word" in *" "*) shown="$shown \"$word\"" ;; *) shown="$shown $word" ;; esac
    done
    printf '\n$ opchda_client%s\n' "$shown"
    win "$BIN/opchda_client.exe" --server "$SERVER" "$@"
}

client servers
client status
client browse
# History up to the top of this hour: the values the host served for it.
client read-attributes Plant_Area1_Temperature --start DAY-15D --end HOUR \
    --attribute "Data Type,Description,Eng Units,Stepped,Normal Minimum,Normal Maximum"
# The pressure transmitter drops out from minute 20 to 24 of every hour.
client read-raw Plant_Area1_Pressure --start HOUR-1H+19M --end HOUR-1H+21M
client read-processed Plant_Area1_Pressure --start HOUR-1H --end HOUR --interval 15m \
    --aggregate "Time Average,Minimum,Maximum,Percent Good"

cat <<EOT

The demo host stays registered in this build's prefix. Try the client yourself:
  $BUILD/wine-run $BIN/opchda_client.exe --help
  $BUILD/wine-run $BIN/opchda_client.exe read-raw Plant_Area1_Level --start HOUR-1H+35M --end HOUR-1H+50M --csv
EOT
