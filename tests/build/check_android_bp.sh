#!/bin/sh
# The device build must list every service source and no host stand-in.
set -eu
root=$1
bp=$root/Android.bp
status=0
for f in $(cd "$root" && ls platform/*.cpp frames/*.cpp capture/*.cpp process/*.cpp render/*.cpp \
        cast/*.cpp service/*.cpp 2>/dev/null); do
    grep -q "\"$f\"" "$bp" || { echo "Android.bp does not list $f"; status=1; }
done
for f in $(grep -o '"[^"]*\.cpp"' "$bp" | tr -d '"'); do
    [ -f "$root/$f" ] || { echo "Android.bp lists missing $f"; status=1; }
    case $f in host/* | tools/* | tests/* | bench/* | fuzz/*)
        echo "Android.bp lists host-only $f"; status=1 ;;
    esac
done
exit $status
