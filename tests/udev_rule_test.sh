#!/bin/sh
# The udev rule for the RPMsg devices passes the syntax check (and udevadm
# verify where this udevadm has it), and the check rejects each fault below,
# made by one edit of the shipped rule, with its own words.
# Usage: udev_rule_test.sh SOURCE_DIR
set -u

source_dir="$1"
rule="$source_dir/udev/60-ecat-companion.rules"
check="$source_dir/tools/check-udev-rules"
work="$(mktemp -d "${TMPDIR:-/tmp}/udev_rule_test.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

said="$("$check" "$rule" 2>&1)"
status=$?
if [ "$status" -ne 0 ] || [ -n "$said" ]; then
    echo "FAIL: the shipped rule: status $status, said: $said"
    failed=1
else
    echo "ok: the shipped rule passes the syntax check"
fi

# The rule's own promises: both kinds of device, to the group, mode 0660.
for kernel in 'rpmsg_ctrl[0-9]*' 'rpmsg[0-9]*'; do
    if ! grep -qxF "KERNEL==\"$kernel\", GROUP=\"ecat-companion\", MODE=\"0660\"" "$rule"; then
        echo "FAIL: no rule gives $kernel to the group ecat-companion, mode 0660"
        failed=1
    fi
done

if udevadm verify --help >/dev/null 2>&1; then
    # The group is made by the package: it need not exist where this runs.
    if udevadm verify --resolve-names=never "$rule"; then
        echo "ok: udevadm verify"
    else
        echo "FAIL: udevadm verify"
        failed=1
    fi
else
    echo "note: this udevadm has no verify; the syntax check stands alone"
fi

# name|sed edit of the shipped rule|what the check must say
while IFS='|' read -r name edit expected; do
    [ -n "$name" ] || continue
    broken="$work/$name.rules"
    sed "$edit" "$rule" >"$broken"
    if cmp -s "$rule" "$broken"; then
        echo "FAIL: $name: the edit changed nothing"
        failed=1
        continue
    fi
    said="$("$check" "$broken" 2>&1)"
    status=$?
    case "$said" in
        *"$broken:"[0-9]*": $expected"*)
            if [ "$status" -eq 1 ]; then
                echo "ok: $name rejected"
                continue
            fi ;;
    esac
    echo "FAIL: $name: status $status, expected 1 and \"$expected\"; said: $said"
    failed=1
done <<'EOF'
match_assigns|s/^KERNEL=="rpmsg\[/KERNEL="rpmsg[/|KERNEL is a match key: "=" must be == or !=
group_compares|s/GROUP="/GROUP=="/|GROUP is an assignment key: "==" compares
mode_not_octal|s/MODE="0660"/MODE="0860"/|MODE "0860" is not an octal mode
mode_unquoted|s/MODE="0660"/MODE=0660/|MODE: the value must be in double quotes
unknown_key|s/^KERNEL==/KERNAL==/|unknown key KERNAL
comma_missing|s/", GROUP/" GROUP/|KERNEL: expected "," before
quote_unclosed|s/0660"$/0660/|MODE: the value has no closing quote
group_name_blank|s/GROUP="ecat-companion"/GROUP="ecat companion"/|GROUP "ecat companion" is not a user or group name
group_attribute|s/GROUP=/GROUP{x}=/|GROUP takes no {attribute}
operator_missing|s/GROUP=/GROUP /|GROUP: expected an operator
trailing_comma|s/"0660"$/"0660",/|the rule ends in ","
group_appends|s/GROUP="/GROUP+="/|GROUP takes = or :=, not +=
goto_without_label|$a GOTO="ecat_end"|GOTO "ecat_end" has no LABEL
continued_to_end|$s/$/ \\/|the file ends inside a continued rule
EOF

exit $failed
