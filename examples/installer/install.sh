#!/bin/sh
# A guarded resource install, from the installer's side. Runs on the clock
# (busybox sh) as root, from a process that has the platform's property
# workspace (ANDROID_PROPERTY_WORKSPACE), which the install guard needs.
#
#   install.sh IMAGE [RUN_ID]
#
# The one rule it shows: the platform's upgrader starts only once the guard
# has announced this run's id, and the outcome is the install record that
# holds this run's id, never an older one. Exit 0 when the new "/res" is
# verified and mounted, 1 when the install ended otherwise, 3 when the clock
# is not ready for an install, 4 when the guard refused or never watched.
set -u

INSTALL_DIR=/tmp/tavrine-permanent-install
GUARD=/bin/tavrine-install-guard
RECORD=/data/tavrine-app/install-result.json
HOST_CFG=/tmp/EasyUI.cfg
# The guard gives up 300 s after its announcement; the record follows.
RECORD_WAIT=330
READY_WAIT=10

# ==== The platform's upgrader: replace this function for your platform ====
# Start the upgrader on the image "$1" and return; it reports its progress
# through "sys.zkupgrade.state" only. The default runs the command in
# $UPGRADER, which the project's tests set to the simulated clock's upgrader.
start_upgrader() {
    if [ -z "${UPGRADER:-}" ]; then
        echo "install.sh: start_upgrader: no upgrader for this platform (replace it)" >&2
        return 1
    fi
    $UPGRADER "$1" </dev/null >/dev/null 2>&1 &
}
# ==========================================================================

say() { echo "install.sh: $*"; }

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: install.sh IMAGE [RUN_ID]" >&2; exit 2; }
image=$1
# A fresh id per install: 32 lower-case hexadecimal digits, no line feed.
run_id=${2:-$(tr -d '-' </proc/sys/kernel/random/uuid)}
# Nothing of ours may keep "/res" busy while the guard remounts it.
cd / || exit 3

state=$(getprop sys.zkupgrade.state)
if [ "$state" != "-1" ]; then
    say "the upgrader is busy (sys.zkupgrade.state \"$state\"): try again later"
    exit 3
fi
if ! grep -q '"startupLibPath" *: *"/data/tavrine-app/[ab]/lib/libzkgui\.so"' "$HOST_CFG" 2>/dev/null; then
    say "no slot application runs ($HOST_CFG): switch to one first"
    exit 3
fi

mkdir -p "$INSTALL_DIR" &&
    printf '%s' "$run_id" >"$INSTALL_DIR/run-id" &&
    cp "$image" "$INSTALL_DIR/res.squashfs" || { say "cannot stage the image"; exit 3; }

"$GUARD" --watch
code=$?
if [ "$code" -ne 0 ]; then
    say "the install guard refused (exit $code): nothing was changed"
    exit 4
fi
# Polls once a second until the command "$2..." succeeds; false after $1 s.
wait_until() {
    limit=$1
    shift
    waited=0
    until "$@"; do
        [ "$waited" -ge "$limit" ] && return 1
        sleep 1
        waited=$((waited + 1))
    done
}
guard_watching() { [ "$(cat "$INSTALL_DIR/guard-ready" 2>/dev/null)" = "$run_id" ]; }
if ! wait_until "$READY_WAIT" guard_watching; then
    say "the guard did not start watching: nothing was changed, start over"
    exit 4
fi

start_upgrader "$INSTALL_DIR/res.squashfs" || say "the upgrader did not start: the guard ends its watch 300 s on"

member() {  # the string member $1 of the record, whatever its spacing
    sed -n "s/.*\"$1\" *: *\"\\([^\"]*\\)\".*/\\1/p" "$RECORD" 2>/dev/null
}
own_record() { [ "$(member run_id)" = "$run_id" ]; }
if ! wait_until "$RECORD_WAIT" own_record; then
    say "no install record for run $run_id: restart the clock"
    exit 1
fi

phase=$(member phase)
say "run $run_id: $phase"
case "$phase" in
    write_verified)
        say "new /res mounted, application restarted; restart the clock before the next install"
        exit 0 ;;
    upgrade_timeout|upgrade_failed)
        say "nothing was changed, the application runs on" ;;
    readback_mismatch)
        say "the flash does not hold the image: restart the clock and install again" ;;
    *)
        say "the screen stays dark: restart the clock" ;;
esac
exit 1
