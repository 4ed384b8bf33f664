#!/bin/sh
# The package's maintainer scripts: all parse; postinst creates the group
# ecat-companion once, with addgroup or else groupadd, and the system user
# ecat-companion in it, with adduser or else useradd; it leaves an existing
# group or user alone (a reinstall or an upgrade), does nothing for other
# actions and fails the installation when either cannot be made. The commands it runs
# are stand-ins on PATH that write down how they were called; the system's
# group database is not touched.
# Usage: deb_scripts_test.sh SOURCE_DIR
set -u

scripts="$1/packaging/deb"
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
done

# A stand-in command: writes its name and arguments to the log and ends
# with the status given for it in the case (0 unless said). For getent,
# "G,P" gives the status of a group lookup, then of a user lookup.
stand_in() {
    status="$2"
    case "$status" in
        *,*) status="\$(if [ \"\$1\" = group ]; then echo ${2%,*}; else echo ${2#*,}; fi)" ;;
    esac
    cat >"$work/bin/$1" <<EOF
#!/bin/sh
echo "$1 \$*" >>"$work/calls"
exit $status
EOF
    chmod +x "$work/bin/$1"
}

# name|postinst arguments|stand-ins, as command=status|expected status|
# the group commands expected, ";" between calls
while IFS='|' read -r name arguments commands expected_status expected_calls; do
    [ -n "$name" ] || continue
    rm -rf "${work:?}/bin" "$work/calls"
    mkdir "$work/bin"
    : >"$work/calls"
    for command in $commands; do
        stand_in "${command%=*}" "${command#*=}"
    done
    # udev and systemd, where this machine runs them, see only stand-ins.
    stand_in udevadm 0
    stand_in systemctl 0
    # shellcheck disable=SC2086 # the arguments are words
    PATH="$work/bin" /bin/sh "$scripts/postinst" $arguments >"$work/output" 2>&1
    status=$?
    calls="$(grep -E '^(addgroup|groupadd|adduser|useradd) ' "$work/calls" | tr '\n' ';')"
    calls="${calls%;}"
    if [ "$status" -ne "$expected_status" ] || [ "$calls" != "$expected_calls" ]; then
        echo "FAIL: $name: status $status (expected $expected_status), calls \"$calls\" (expected \"$expected_calls\")"
        cat "$work/output"
        failed=1
    else
        echo "ok: $name"
    fi
done <<'EOF'
new_with_adduser|configure|getent=2 addgroup=0 groupadd=0 adduser=0 useradd=0|0|addgroup --system ecat-companion;adduser --system --ingroup ecat-companion --no-create-home --home /nonexistent ecat-companion
new_with_useradd|configure|getent=2 groupadd=0 useradd=0|0|groupadd --system ecat-companion;useradd --system --gid ecat-companion --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ecat-companion
both_there|configure 1.2.0|getent=0 addgroup=0 groupadd=0 adduser=0|0|
group_there_user_not|configure 1.2.0|getent=0,2 addgroup=0 adduser=0|0|adduser --system --ingroup ecat-companion --no-create-home --home /nonexistent ecat-companion
group_cannot_be_made|configure|getent=2 addgroup=1 adduser=0|1|addgroup --system ecat-companion
user_cannot_be_made|configure|getent=0,2 adduser=1|1|adduser --system --ingroup ecat-companion --no-create-home --home /nonexistent ecat-companion
abort_upgrade|abort-upgrade 1.2.0|getent=2 addgroup=0 adduser=0|0|
EOF

# The group and the user are looked up by their names.
rm -rf "${work:?}/bin"
mkdir "$work/bin"
: >"$work/calls"
stand_in getent 0
PATH="$work/bin" /bin/sh "$scripts/postinst" configure >/dev/null 2>&1
if [ "$(grep '^getent ' "$work/calls" | tr '\n' ';')" != "getent group ecat-companion;getent passwd ecat-companion;" ]; then
    echo "FAIL: postinst looks the group and user up as: $(cat "$work/calls")"
    failed=1
else
    echo "ok: the group and the user are looked up by name"
fi

exit $failed
