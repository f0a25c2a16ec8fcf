#!/bin/sh
# The library as a host consumes it: `cmake --install` into a fresh prefix, a
# small host built from that prefix alone by its own CMake project with the
# toolchain file the package carries (read-only, and a second build that
# takes edits), registered in the build's wine prefix with the installed
# proxy/stub, read and edited through the installed client (also through
# DCOM by this machine's name), and unregistered. The raw chart it draws is
# left at WORK/chart.svg for the screenshot test.
#   package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -eu
SOURCE=$1 BUILD=$2 WORK=$3
PREFIX="$WORK/prefix" HOSTBUILD="$WORK/host-build" RUN="$WORK/run"
PROGID="OpcHdaPackage.Host" CLSID="{1D6D396B-8DB8-429A-85E1-770210BBDB95}"
EDITABLE="OpcHdaPackage.EditableHost"
WINE="$BUILD/wine-run"

fail() { echo "package test: $*" >&2; exit 1; }
winpath() { WINEPREFIX="$BUILD/wine" winepath -w "$1" 2>/dev/null; }
contains() { grep -qF -- "$2" "$1" || fail "$3: '$2' not in $(basename "$1"): $(head -c 600 "$1")"; }
lacks() { ! grep -qF -- "$2" "$1" || fail "$3: '$2' in $(basename "$1")"; }

HOSTS="package_host package_editable_host"

# COM starts the hosts and they serve until ended: end those that run from
# this test's folder (a former run's among them), so that every run meets
# freshly built hosts with no edits held in memory.
end_hosts() {
    for host in $HOSTS; do
        image=$(winpath "$RUN/$host.exe")
        for pid in $(ps -eo pid=,args= | IMAGE="$image" awk 'index($0, ENVIRON["IMAGE"]) { print $1 }'); do
            kill "$pid" 2>/dev/null || true
        done
    done
}
end_hosts
rm -rf "$WORK" && mkdir -p "$WORK" "$RUN"

echo "== install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" --strip >/dev/null
PACKAGE=lib/cmake/OpcHda
for file in include/OpcHdaServer.h include/OpcHdaDefs.h lib/libopchda.dll.a $PACKAGE/OpcHdaConfig.cmake \
            $PACKAGE/OpcHdaConfigVersion.cmake $PACKAGE/toolchain-mingw32.cmake bin/opchda.dll bin/opchda_ps.dll \
            bin/opchda_client.exe; do
    [ -f "$PREFIX/$file" ] || fail "the install lacks $file"
done

echo "== build the host from the package alone"
cmake -S "$SOURCE/tests/package/host" -B "$HOSTBUILD" -DCMAKE_TOOLCHAIN_FILE="$PREFIX/$PACKAGE/toolchain-mingw32.cmake" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release >"$WORK/configure.log" 2>&1 ||
    fail "configuring the host failed: $(tail -20 "$WORK/configure.log")"
cmake --build "$HOSTBUILD" >"$WORK/build.log" 2>&1 || fail "building the host failed: $(tail -20 "$WORK/build.log")"
for host in $HOSTS; do cp "$HOSTBUILD/$host.exe" "$HOSTBUILD/$host.config.xml" "$RUN/"; done
cp "$PREFIX/bin/opchda.dll" "$RUN/"

# Other test programs marshal through the build tree's proxy/stub meanwhile:
# its registration is handed back, never removed.
restore() {
    end_hosts
    for host in $HOSTS; do "$WINE" "$RUN/$host.exe" -unregserver >/dev/null 2>&1 || true; done
    "$WINE" regsvr32 /s "$(winpath "$BUILD/bin/opchda_ps.dll")" >/dev/null 2>&1 || true
}
trap restore EXIT

echo "== register the installed proxy/stub and the hosts"
"$WINE" regsvr32 /s "$(winpath "$PREFIX/bin/opchda_ps.dll")" || fail "regsvr32 of the installed opchda_ps.dll failed"
for host in $HOSTS; do "$WINE" "$RUN/$host.exe" -regserver || fail "$host.exe -regserver failed"; done
for progid in "$PROGID" "$EDITABLE"; do
    "$WINE" reg query "HKCR\\$progid\\CLSID" >/dev/null 2>&1 || fail "$progid is not registered"
done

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

# A chart that cannot be written fails the command and names the file.
client unwritable 1 --server "$PROGID" read-raw Line1_Flow $RANGE --svg "$(winpath "$WORK/no-such-folder/chart.svg")"
contains "$WORK/unwritable.err" "cannot write the chart to" "unwritable chart"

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

# A host with an update handler takes edits; each one answers per item, and the next read shows them.
AT="2024-05-01T11:00"
client insert 0 --server "$EDITABLE" update insert Line1_Flow --value 7.5 --at "$AT:05Z"
contains "$WORK/insert.out" "S_OK" "insert"
client insert-again 1 --server "$EDITABLE" update insert Line1_Flow --value 7.5 --at "$AT:05Z"
contains "$WORK/insert-again.err" "OPC_E_DATAEXISTS" "a second insert at the same time"
client replace 0 --server "$EDITABLE" update replace Line1_Flow --value 8 --at "$AT:10Z" --quality uncertain
client replace-none 1 --server "$EDITABLE" update replace Line1_Flow --value 8 --at "$AT:15Z"
contains "$WORK/replace-none.err" "OPC_E_NODATAEXISTS" "a replace where no value is"
client delete 0 --server "$EDITABLE" update delete Line1_Flow --at "$AT:20Z"
client delete-raw 0 --server "$EDITABLE" update delete-raw Line1_Flow --start "2024-05-01T11:01:00Z" --end "2024-05-01T11:01:30Z"
client edited 0 --server "$EDITABLE" --csv read-raw Line1_Flow --start "$AT:00Z" --end "2024-05-01T11:02:00Z"
contains "$WORK/edited.out" "$AT:05.000Z,7.5,good" "inserted value"
contains "$WORK/edited.out" "$AT:10.000Z,8,uncertain" "replaced value"
lacks "$WORK/edited.out" "$AT:20.000Z" "deleted value"
for gone in 01:00 01:10 01:20 01:30; do lacks "$WORK/edited.out" "2024-05-01T11:$gone.000Z" "raw delete"; done
contains "$WORK/edited.out" "2024-05-01T11:01:40.000Z" "after the raw delete"

# Annotations: the read-only host leaves them to the library, which journals
# them beside its configuration file; the editable one keeps them itself
# through its annotation handler (and marks what it serves). Reading them back
# after a restart of the process is test_integration's.
NOTE_AT="2024-05-01T10:30:00Z" NOTE_RANGE="--start 2024-05-01T10:00:00Z --end 2024-05-01T11:00:00Z"
client note 0 --server "$PROGID" annotations insert Line1_Valve --text "valve serviced" --at "$NOTE_AT" --user alice
client note-kept 0 --server "$EDITABLE" annotations insert Line1_Valve --text "valve serviced" --at "$NOTE_AT"
[ -s "$RUN/package_host.annotations.journal" ] || fail "the read-only host kept no annotation journal"
[ ! -e "$RUN/package_editable_host.annotations.journal" ] || fail "the library journalled what the host keeps"
client notes 0 --server "$PROGID" --csv annotations Line1_Valve $NOTE_RANGE
contains "$WORK/notes.out" "2024-05-01T10:30:00.000Z,valve serviced" "annotation read back"
contains "$WORK/notes.out" "alice" "annotation's user"
client notes-kept 0 --server "$EDITABLE" --csv annotations Line1_Valve $NOTE_RANGE
contains "$WORK/notes-kept.out" "[kept by the host] valve serviced" "annotation the host keeps"

# DCOM by this machine's own name, with the CLSID as a remote client gives it.
MACHINE=$("$WINE" hostname 2>/dev/null | tr -d '\r')
[ -n "$MACHINE" ] || fail "no machine name"
client remote 0 --host "$MACHINE" --server "$CLSID" status
contains "$WORK/remote.out" "up" "status through --host $MACHINE"

echo "== unregister"
for host in $HOSTS; do "$WINE" "$RUN/$host.exe" -unregserver || fail "$host.exe -unregserver failed"; done
for progid in "$PROGID" "$EDITABLE"; do
    if "$WINE" reg query "HKCR\\$progid" >/dev/null 2>&1; then fail "$progid is still registered"; fi
done
echo "package test passed"
