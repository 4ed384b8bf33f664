#!/bin/sh
# The systemd units as `cmake --install` puts them (the companion's, and the
# exporter's where it is built; a stand-in build installs them as the
# component board-service, when named) pass systemd-analyze verify
# (tools/verify-unit), under the prefix /usr and under /usr/local, where
# each unit must name its program where that installation put it; and the
# check fails each fault below, made by one edit of the installed unit.
# Usage: service_unit_test.sh SOURCE_DIR BUILD_DIR [CMAKE]
# Exit 77 (skipped) only where systemd-analyze is not installed.
set -u

source_dir="$1"
build_dir="$2"
cmake="${3:-cmake}"
verify="$source_dir/tools/verify-unit"
unit=ecat-companion@.service
instance=ecat-companion@2.service

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed (Debian: systemd): skipped"
    exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/service_unit_test.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

for prefix in /usr /usr/local; do
    stage="$work/stage$(echo "$prefix" | tr / _)"
    if ! DESTDIR="$stage" "$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        ! DESTDIR="$stage" "$cmake" --install "$build_dir" --component board-service --prefix "$prefix" \
            >>"$work/install.log" 2>&1; then
        cat "$work/install.log"
        echo "FAIL: cmake --install --prefix $prefix"
        failed=1
        continue
    fi
    installed="$stage$prefix/lib/systemd/system/$unit"
    exec_start="$(grep '^ExecStart=' "$installed")"
    case "$exec_start" in
        "ExecStart=$prefix/bin/ecat-companion --headless --core %i "*) ;;
        *) echo "FAIL: prefix $prefix: $exec_start"; failed=1 ;;
    esac
    if "$verify" "$stage" "$instance"; then
        echo "ok: prefix $prefix: the installed unit verifies"
    else
        echo "FAIL: prefix $prefix: the installed unit does not verify"
        failed=1
    fi
    exporter="$stage$prefix/lib/systemd/system/ecat-exporter.service"
    [ -e "$stage$prefix/bin/ecat-exporter" ] || continue
    exec_start="$(grep '^ExecStart=' "$exporter")"
    if [ "$exec_start" != "ExecStart=$prefix/bin/ecat-exporter \$ECAT_EXPORTER_OPTIONS" ]; then
        echo "FAIL: prefix $prefix: the exporter's $exec_start"
        failed=1
    elif "$verify" "$stage" ecat-exporter.service; then
        echo "ok: prefix $prefix: the exporter's installed unit verifies"
    else
        echo "FAIL: prefix $prefix: the exporter's installed unit does not verify"
        failed=1
    fi
done

# name|sed edit of the unit installed under /usr|what systemd-analyze says
stage="$work/stage_usr"
installed="$stage/usr/lib/systemd/system/$unit"
cp "$installed" "$work/pristine"
while IFS='|' read -r name edit expected; do
    [ -n "$name" ] || continue
    sed "$edit" "$work/pristine" >"$installed"
    if cmp -s "$work/pristine" "$installed"; then
        echo "FAIL: $name: the edit changed nothing"
        failed=1
        continue
    fi
    said="$("$verify" "$stage" "$instance" 2>&1)"
    status=$?
    case "$said" in
        *"$expected"*)
            if [ "$status" -eq 1 ]; then
                echo "ok: $name rejected"
                continue
            fi ;;
    esac
    echo "FAIL: $name: status $status, expected 1 and \"$expected\"; said: $said"
    failed=1
done <<'EOF'
type_misspelt|s/^Type=notify$/Type=notfy/|Failed to parse service type
key_misspelt|s/^NoNewPrivileges=/NoNewPrivilegs=/|Unknown key 'NoNewPrivilegs'
device_rights|s/^DeviceAllow=char-rpmsg\* rw$/DeviceAllow=char-rpmsg* rx/|Invalid device rights
program_missing|s#^ExecStart=/usr/bin/#ExecStart=/usr/sbin/#|/usr/sbin/ecat-companion is not executable
watchdog_value|s/^WatchdogSec=.*/WatchdogSec=ten/|Failed to parse sec value
section_misspelt|s/^\[Service\]$/[Servic]/|Unknown section 'Servic'
EOF

# How systemd reads the unit as installed under /usr: its dump at debug
# level. The drivers' units wanted and ordered before it (DeviceAllow=
# takes the device groups registered when the unit starts), no modprobe of
# its own, ready when the program says so, a start that cannot last for
# ever, the watchdog. The check must fail each fault below.
system_units=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    if [ -e "$dir/sysinit.target" ]; then
        system_units="$dir"
        break
    fi
done
reading() {
    root="$work/root"
    rm -rf "$root"
    mkdir -p "$root/usr/lib/systemd/system"
    cp -a "$system_units/." "$root/usr/lib/systemd/system/"
    cp -a "$stage/." "$root/"
    SYSTEMD_LOG_LEVEL=debug systemd-analyze verify --man=no --root="$root" "$instance" 2>&1
}
# What the dump must hold, and what it must not.
reading_faults() {
    dump="$(reading)"
    for line in "Wants: modprobe@rpmsg_char.service" "Wants: modprobe@rpmsg_ctrl.service" \
        "After: modprobe@rpmsg_char.service" "After: modprobe@rpmsg_ctrl.service" \
        "Type: notify" "WatchdogSec: 10s"; do
        printf '%s\n' "$dump" | grep -q "^[[:space:]]*$line" || echo "no '$line'"
    done
    for line in "TimeoutStartSec: infinity" "-> ExecStartPre:"; do
        if printf '%s\n' "$dump" | grep -q -e "^[[:space:]]*$line"; then echo "'$line'"; fi
    done
}
cp "$work/pristine" "$installed"
faults="$(reading_faults)"
if [ -z "$faults" ]; then
    echo "ok: systemd reads the drivers' units before the unit, and a bounded start"
else
    echo "FAIL: as systemd reads the unit: $faults"
    failed=1
fi
while IFS='|' read -r name edit; do
    [ -n "$name" ] || continue
    sed "$edit" "$work/pristine" >"$installed"
    faults="$(reading_faults)"
    if [ -n "$faults" ]; then
        echo "ok: $name found ($faults)"
    else
        echo "FAIL: $name not found"
        failed=1
    fi
done <<'EOF'
start_unbounded|s/^TimeoutStartSec=.*/TimeoutStartSec=infinity/
driver_unordered|s/^After=modprobe@rpmsg_char.service /After=/
driver_unwanted|s/^Wants=modprobe@rpmsg_char.service /Wants=/
modprobe_in_the_unit|s/^DeviceAllow=.*/&\nExecStartPre=-+modprobe -a -q rpmsg_char rpmsg_ctrl/
EOF
cp "$work/pristine" "$installed"

exit $failed
