#!/bin/sh
# Records room_ir.wav, the impulse response of the test room in which the echo-canceller tests
# play the far end into the microphone: a full-scale click at 8000 Hz, 16-bit mono, delayed by
# 100 ms and given a short wet-only reverb (reverberance 20 %, HF damping 50 %, room scale
# 10 %), peak normalised to -1 dBFS, 300 ms long. About 99 % of its energy lies within 200 ms.
# Run once with sox; the tests read the WAV and never call sox.
set -e
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '\377\177' > "$tmp/click.raw"
sox -V1 -t raw -r 8000 -e signed-integer -b 16 -c 1 "$tmp/click.raw" -b 16 "$here/room_ir.wav" \
    pad 0 0.4 delay 0.1 reverb -w 20 50 10 gain -n -1 trim 0 0.3
