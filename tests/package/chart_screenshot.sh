#!/bin/sh
# A chart the client drew, rendered by a real browser: headless Chromium takes
# a screenshot, and the PNG must be an image of the chart's size that is not
# blank (several colours, none covering nearly everything).
#   chart_screenshot.sh CHART.svg OUT.png
set -eu
CHART=$1 PNG=$2
fail() { echo "chart screenshot: $*" >&2; exit 1; }

[ -s "$CHART" ] || fail "no chart at $CHART (the package test draws it)"
BROWSER=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$BROWSER" ] || fail "Chromium is not installed (Debian's chromium; scripts/setup.sh installs it), or set CHROMIUM"
for tool in pngtopnm ppmhist pnmfile; do
    command -v $tool >/dev/null || fail "$tool is missing (Debian's netpbm; scripts/setup.sh installs it)"
done

# Chromium refuses to start as root with its sandbox on; users run it with the sandbox.
SANDBOX=""
[ "$(id -u)" -eq 0 ] && SANDBOX="--no-sandbox"
PROFILE=$(mktemp -d)
trap 'rm -rf "$PROFILE"' EXIT
rm -f "$PNG"
status=0
timeout 120 "$BROWSER" --headless $SANDBOX --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$PROFILE" --window-size=960,540 \
    --screenshot="$PNG" "file://$(cd "$(dirname "$CHART")" && pwd)/$(basename "$CHART")" >"$PROFILE/log" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ -s "$PNG" ] ||
    fail "Chromium could not render the chart here (status $status): $(grep -v -e dbus -e '^$' "$PROFILE/log" | tail -5)"

SIZE=$(pngtopnm "$PNG" | pnmfile) || fail "$PNG is not a PNG image"
case "$SIZE" in *"960 by 540"*) ;; *) fail "the screenshot is not 960 by 540: $SIZE" ;; esac
# ppmhist: one line per colour, its pixel count last.
pngtopnm "$PNG" | ppmhist -noheader | awk '
    { colours++; total += $NF; if ($NF > most) most = $NF }
    END {
        if (colours < 4) { print "chart screenshot: blank, " colours " colour(s)" > "/dev/stderr"; exit 1 }
        if (most > 0.97 * total) { print "chart screenshot: nearly blank, one colour covers " most " of " total " pixels" > "/dev/stderr"; exit 1 }
        print "chart screenshot: " colours " colours, the commonest covers " int(100 * most / total) "% of the image"
    }'
