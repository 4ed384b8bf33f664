#!/bin/sh
# The bash completion scripts, run by bash as bash-completion runs them:
# each completes its program's options, ecat-ctl its commands and their
# words, and --core the cores there are (ecat-ctl: those with a control
# socket where it looks).
# Usage: completion_test.sh SOURCE_DIR
# Exit 77 (skipped) where bash is not installed.
set -u

completions="$1/packaging/bash-completion"
if ! command -v bash >/dev/null 2>&1; then
    echo "bash is not installed: skipped"
    exit 77
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/completion_test.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
: >"$work/run/core3.sock"
: >"$work/run/core12.sock"
: >"$work/run/other.sock"
failed=0

# name|program|the words of the command line, the last one being completed
# ("_" for an empty word)|the words offered, sorted
while IFS='|' read -r name program words expected; do
    [ -n "$name" ] || continue
    offered="$(RUNTIME_DIRECTORY="$work/run" XDG_RUNTIME_DIR="" bash -c '
        . "$1/$2"
        shift 2
        COMP_WORDS=()
        for word in "$@"; do
            [ "$word" = _ ] && word=""
            COMP_WORDS+=("$word")
        done
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        complete -p "${COMP_WORDS[0]}" >/dev/null || exit 3
        function="$(complete -p "${COMP_WORDS[0]}" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")"
        "$function"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "
    ' bash "$completions" "$program" $words)"
    offered="${offered% }"
    if [ "$offered" != "$expected" ]; then
        echo "FAIL: $name: offered \"$offered\", expected \"$expected\""
        failed=1
    else
        echo "ok: $name"
    fi
done <<'EOF'
companion options|ecat-companion|ecat-companion --co|--control --core
companion after a value|ecat-companion|ecat-companion -m 02:00:00:00:00:01 --he|--headless --help
ctl commands|ecat-ctl|ecat-ctl wa|wait-in wait-out wait-state watch
ctl commands after options|ecat-ctl|ecat-ctl -v --core 3 st|status
ctl options|ecat-ctl|ecat-ctl --s|--socket
ctl cores with a socket|ecat-ctl|ecat-ctl --core _|12 3
ctl set|ecat-ctl|ecat-ctl set _|IN
ctl states|ecat-ctl|ecat-ctl --core 3 wait-state S|SafeOP
ctl nothing after a command's words|ecat-ctl|ecat-ctl status _|
fwsim options|ecat-fwsim|ecat-fwsim --replay-|--replay-linux-in --replay-speed
fwsim values|ecat-fwsim|ecat-fwsim --replay-speed _|fast traced
exporter options|ecat-exporter|ecat-exporter --socket|--socket --socket-dir
EOF
exit $failed
