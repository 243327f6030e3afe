#!/usr/bin/env bash
# Each script's --help: at once (no install, no configure, no build), on stdout, exit 0. Run on a
# build folder that does not exist: a script that built first would make it.
set -u
root=$1
scratch=$(mktemp -d /tmp/quenvar-scripts-help-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
for s in build test demo deps soak; do
    dir=("$scratch/build")
    [ $s = deps ] && dir=()  # it takes no build folder
    out=$("$root/scripts/$s" "${dir[@]}" --help 2>"$scratch/err")
    status=$?
    if [ $status -ne 0 ] || [ "${out#usage: scripts/$s}" = "$out" ] || [ -s "$scratch/err" ] ||
        [ -e "$scratch/build" ]; then
        echo "scripts/$s --help: exit $status, stdout '${out%%$'\n'*}', stderr '$(cat "$scratch/err")'"
        failed=1
    fi
done
# scripts/deps takes no arguments: anything else is wrong use.
"$root/scripts/deps" --frobnicate >"$scratch/out" 2>"$scratch/err"
status=$?
if [ $status -ne 2 ] || [ -s "$scratch/out" ] || ! grep -q "unexpected argument" "$scratch/err"; then
    echo "scripts/deps --frobnicate: exit $status, stderr '$(cat "$scratch/err")'"
    failed=1
fi
exit $failed
