#!/bin/sh
# The device build must list every service source, and only files under src/.
set -eu
root=$1
bp=$root/Android.bp
status=0
for f in $(cd "$root" && find src -name '*.cpp' | sort); do
    grep -q "\"$f\"" "$bp" || { echo "Android.bp does not list $f"; status=1; }
done
for f in $(grep -o '"[^"]*\.cpp"' "$bp" | tr -d '"'); do
    [ -f "$root/$f" ] || { echo "Android.bp lists missing $f"; status=1; }
    case $f in src/*) ;;
    *) echo "Android.bp lists $f, which is not under src/"; status=1 ;;
    esac
done
exit $status
