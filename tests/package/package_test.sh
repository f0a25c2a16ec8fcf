#!/bin/sh
# The library as a host consumes it: `cmake --install` into a fresh prefix, a
# small host built from that prefix alone by its own CMake project with the
# same toolchain, registered in the build's wine prefix with the installed
# proxy/stub, read and edited through the installed client (also through
# DCOM by this machine's name), and unregistered. The raw chart it draws is
# left at WORK/chart.svg for the screenshot test.
#   package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -eu
SOURCE=$1 BUILD=$2 WORK=$3
PREFIX="$WORK/prefix" HOSTBUILD="$WORK/host-build" RUN="$WORK/run"
PROGID="OpcHdaPackage.Host" CLSID="{1D6D396B-8DB8-429A-85E1-770210BBDB95}"
WINE="$BUILD/wine-run"

fail() { echo "package test: $*" >&2; exit 1; }
winpath() { WINEPREFIX="$BUILD/wine" winepath -w "$1" 2>/dev/null; }
contains() { grep -qF -- "$2" "$1" || fail "$3: '$2' not in $(basename "$1"): $(head -c 600 "$1")"; }

rm -rf "$WORK" && mkdir -p "$WORK" "$RUN"

echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
for file in include/OpcHdaServer.h include/OpcHdaDefs.h lib/libopchda.dll.a lib/cmake/OpcHda/OpcHdaConfig.cmake \
            lib/cmake/OpcHda/OpcHdaConfigVersion.cmake bin/opchda.dll bin/opchda_ps.dll bin/opchda_client.exe; do
    [ -f "$PREFIX/$file" ] || fail "the install lacks $file"
done

echo "== build the host from the package alone"
cmake -S "$SOURCE/tests/package/host" -B "$HOSTBUILD" -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/toolchain-mingw32.cmake" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release >"$WORK/configure.log" 2>&1 ||
    fail "configuring the host failed: $(tail -20 "$WORK/configure.log")"
cmake --build "$HOSTBUILD" >"$WORK/build.log" 2>&1 || fail "building the host failed: $(tail -20 "$WORK/build.log")"
cp "$HOSTBUILD/package_host.exe" "$HOSTBUILD/package_host.config.xml" "$PREFIX/bin/opchda.dll" "$RUN/"

# Other test programs marshal through the build tree's proxy/stub meanwhile:
# its registration is handed back, never removed.
restore() {
    "$WINE" "$RUN/package_host.exe" -unregserver >/dev/null 2>&1 || true
    "$WINE" regsvr32 /s "$(winpath "$BUILD/bin/opchda_ps.dll")" >/dev/null 2>&1 || true
}
trap restore EXIT

echo "== register the installed proxy/stub and the host"
"$WINE" regsvr32 /s "$(winpath "$PREFIX/bin/opchda_ps.dll")" || fail "regsvr32 of the installed opchda_ps.dll failed"
"$WINE" "$RUN/package_host.exe" -regserver || fail "package_host.exe -regserver failed"
"$WINE" reg query "HKCR\\$PROGID\\CLSID" >/dev/null 2>&1 || fail "$PROGID is not registered"

# client NAME EXPECTED_STATUS ARGUMENTS...: stdout in NAME.out, stderr in NAME.err
client() {
    name=$1 expected=$2
    shift 2
    status=0
    "$WINE" "$PREFIX/bin/opchda_client.exe" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" || status=$?
    [ "$status" -eq "$expected" ] ||
        fail "opchda_client $* ended with $status, not $expected: $(cat "$WORK/$name.err" "$WORK/$name.out" | head -20)"
}

RANGE="--start 2024-05-01T10:00:00Z --end 2024-05-01T10:10:00Z"
echo "== read it through the installed client"
client status 0 --server "$PROGID" status
contains "$WORK/status.out" "up" "status"

client raw 0 --server "$PROGID" --csv read-raw Line1_Flow Line1_Valve $RANGE --svg "$(winpath "$WORK/chart.svg")"
contains "$WORK/raw.out" "Line1_Flow,S_OK,2024-05-01T10:00:00.000Z" "raw read"
contains "$WORK/raw.out" "bad" "raw read (the flow's bad stretch)"
contains "$WORK/raw.out" "Line1_Valve,S_OK,2024-05-01T10:02:00.000Z,25," "raw read (the valve's step)"
[ -s "$WORK/chart.svg" ] || fail "read-raw --svg wrote no chart"
contains "$WORK/chart.svg" 'data-item="Line1_Valve" data-stepped="true"' "chart"
contains "$WORK/chart.svg" "Line1_Flow [m3/h]" "chart legend"

client processed 0 --server "$PROGID" read-processed Line1_Flow -a "Time Average,Maximum" --interval 1m $RANGE \
    --svg "$(winpath "$WORK/processed.svg")"
contains "$WORK/processed.svg" 'data-aggregate="Time Average"' "processed chart"

client modified 0 --server "$PROGID" read-modified Line1_Flow $RANGE

# The host registered no update handler: every edit fails per item, and says why.
for edit in "insert Line1_Flow --value 3" "delete-raw Line1_Flow $RANGE"; do
    client update 1 --server "$PROGID" update $edit
    contains "$WORK/update.err" "E_NOTIMPL" "update $edit"
    contains "$WORK/update.err" "registered no update handler" "update $edit"
done

# DCOM by this machine's own name, with the CLSID as a remote client gives it.
MACHINE=$("$WINE" hostname 2>/dev/null | tr -d '\r')
[ -n "$MACHINE" ] || fail "no machine name"
client remote 0 --host "$MACHINE" --server "$CLSID" status
contains "$WORK/remote.out" "up" "status through --host $MACHINE"

echo "== unregister"
"$WINE" "$RUN/package_host.exe" -unregserver || fail "package_host.exe -unregserver failed"
if "$WINE" reg query "HKCR\\$PROGID" >/dev/null 2>&1; then fail "$PROGID is still registered"; fi
echo "package test passed"
