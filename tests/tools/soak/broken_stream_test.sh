#!/bin/sh
# A soak whose board corrupts one frame on purpose must fail and name the stream.
set -u
bin=$1
src=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$src/tools/soak/soak.py" --bin "$bin" --minutes 0.4 --seed 5 --sample-seconds 5 \
    --corrupt-at 8 --kinds signal_flap --quiet --out "$out/run" >"$out/summary" 2>&1
status=$?
cat "$out/summary"
[ $status -eq 1 ] || { echo "expected exit status 1, got $status"; exit 1; }
grep -q '^FAIL' "$out/summary" || { echo "no FAIL line"; exit 1; }
grep -Eq 'output stream [0-9]+ .*opened .*: [1-9][0-9]* mismatched frames' "$out/summary" ||
    { echo "the broken stream is not named"; exit 1; }
