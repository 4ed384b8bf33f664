#!/bin/sh
# The package's maintainer scripts and its sysusers.d file: the scripts are
# executable and parse, call systemctl for nothing but daemon-reload (the
# rest goes through deb-systemd-invoke); postinst has systemd-sysusers make
# the user from the package's file, in DPKG_ROOT when that is set, for the
# actions that configure the package, and fails when it cannot; postrm's
# purge removes the links of the enabled instances and of the exporter, and
# no other. The commands the scripts run are stand-ins on PATH that write
# down how they were called. Then the real systemd-sysusers, where it is
# installed, makes the user and group from the file in a throwaway root.
# Usage: deb_scripts_test.sh SOURCE_DIR
set -u

source_dir="$1"
scripts="$source_dir/packaging/deb"
work="$(mktemp -d "${TMPDIR:-/tmp}/deb_scripts_test.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

for script in postinst prerm postrm; do
    if [ ! -x "$scripts/$script" ]; then
        echo "FAIL: $script is not executable"
        failed=1
    fi
    if ! sh -n "$scripts/$script"; then
        echo "FAIL: $script does not parse"
        failed=1
    fi
    # lintian's rule: systemctl for daemon-reload alone.
    if grep -v '^[[:space:]]*#' "$scripts/$script" | grep -E '(^|;)[[:space:]]*systemctl\b' |
        grep -v daemon-reload; then
        echo "FAIL: $script calls systemctl for more than daemon-reload"
        failed=1
    fi
done

# A stand-in command: writes its name and arguments to the log and ends with
# the given status.
stand_in() {
    cat >"$work/bin/$1" <<EOF
#!/bin/sh
echo "$1 \$*" >>"$work/calls"
exit $2
EOF
    chmod +x "$work/bin/$1"
}

# name|postinst arguments|DPKG_ROOT|status of systemd-sysusers|expected
# status|the systemd-sysusers calls expected
while IFS='|' read -r name arguments dpkg_root sysusers_status expected_status expected_calls; do
    [ -n "$name" ] || continue
    rm -rf "${work:?}/bin" "$work/calls"
    mkdir "$work/bin"
    : >"$work/calls"
    stand_in systemd-sysusers "$sysusers_status"
    # udev and systemd, where this machine runs them, see only stand-ins.
    for command in udevadm systemctl deb-systemd-invoke; do
        stand_in "$command" 0
    done
    # shellcheck disable=SC2086 # the arguments are words
    PATH="$work/bin:/usr/bin:/bin" DPKG_ROOT="$dpkg_root" /bin/sh "$scripts/postinst" $arguments \
        >"$work/output" 2>&1
    status=$?
    calls="$(grep '^systemd-sysusers ' "$work/calls" | tr '\n' ';')"
    calls="${calls%;}"
    if [ -n "$dpkg_root" ] && grep -E '^(udevadm|systemctl|deb-systemd-invoke) ' "$work/calls"; then
        echo "FAIL: $name: the running system's udev or systemd called for another root"
        failed=1
    fi
    if [ "$status" -ne "$expected_status" ] || [ "$calls" != "$expected_calls" ]; then
        echo "FAIL: $name: status $status (expected $expected_status), calls \"$calls\" (expected \"$expected_calls\")"
        cat "$work/output"
        failed=1
    else
        echo "ok: $name"
    fi
done <<'EOF'
install|configure||0|0|systemd-sysusers ecat-companion.conf
upgrade|configure 1.1.0||0|0|systemd-sysusers ecat-companion.conf
into_another_root|configure|/srv/image|0|0|systemd-sysusers --root=/srv/image ecat-companion.conf
abort_upgrade|abort-upgrade 1.2.0||0|0|systemd-sysusers ecat-companion.conf
user_cannot_be_made|configure||1|1|systemd-sysusers ecat-companion.conf
triggered|triggered /usr/lib/sysusers.d||0|0|
EOF

# postrm purge in another root: the links of our units go, others stay.
root="$work/root"
wants="$root/etc/systemd/system/multi-user.target.wants"
mkdir -p "$wants"
for unit in ecat-companion@2.service ecat-companion@3.service ecat-exporter.service other.service; do
    ln -s "/usr/lib/systemd/system/$unit" "$wants/$unit"
done
DPKG_ROOT="$root" /bin/sh "$scripts/postrm" remove >/dev/null 2>&1
left_after_remove="$(ls "$wants" | tr '\n' ' ')"
DPKG_ROOT="$root" /bin/sh "$scripts/postrm" purge >/dev/null 2>&1
left_after_purge="$(ls "$wants" | tr '\n' ' ')"
if [ "$left_after_remove" != "ecat-companion@2.service ecat-companion@3.service ecat-exporter.service other.service " ] ||
    [ "$left_after_purge" != "other.service " ]; then
    echo "FAIL: postrm: after remove \"$left_after_remove\", after purge \"$left_after_purge\""
    failed=1
else
    echo "ok: postrm purge removes the links of our units alone"
fi

# The sysusers.d file itself, through the real systemd-sysusers: the user and
# its group, a home that does not exist, and nothing more on a second run.
if command -v systemd-sysusers >/dev/null 2>&1; then
    root="$work/sysusers-root"
    mkdir -p "$root/etc" "$root/usr/lib/sysusers.d"
    cp "$source_dir/systemd/ecat-companion.sysusers" "$root/usr/lib/sysusers.d/ecat-companion.conf"
    if ! systemd-sysusers --root="$root" ecat-companion.conf >"$work/output" 2>&1; then
        echo "FAIL: systemd-sysusers refuses the file"
        cat "$work/output"
        failed=1
    fi
    cp "$root/etc/passwd" "$work/passwd.first"
    systemd-sysusers --root="$root" ecat-companion.conf >/dev/null 2>&1
    user="$(grep '^ecat-companion:' "$root/etc/passwd")"
    group="$(grep '^ecat-companion:' "$root/etc/group")"
    uid="$(echo "$user" | cut -d: -f3)"
    gid="$(echo "$user" | cut -d: -f4)"
    case "$user" in
        "ecat-companion:x:$uid:$gid:EtherCAT firmware companion:/nonexistent:"*)
            if [ "$group" = "ecat-companion:x:$gid:" ] && [ "$uid" -lt 1000 ] &&
                cmp -s "$work/passwd.first" "$root/etc/passwd"; then
                echo "ok: systemd-sysusers makes the system user and group: $user"
            else
                echo "FAIL: systemd-sysusers: user \"$user\", group \"$group\""
                failed=1
            fi ;;
        *)
            echo "FAIL: systemd-sysusers makes \"$user\""
            failed=1 ;;
    esac
else
    echo "systemd-sysusers is not installed: the sysusers.d file itself unchecked"
fi

exit $failed
