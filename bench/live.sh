#!/usr/bin/env bash
# Live against file runs: the CPU seconds (user + system) per second of audio of the same
# programme, processed once as a file run and once as a live run from an ALSA capture to ALSA
# playback devices, and the same with the FM transmitter and the multiplex at 192 kHz (an
# --mpx-out file against a multiplex device). The devices are `file` PCMs on ALSA's `null`
# plug-in (no clock: the live run goes as fast as it can, as the file run does), so the two
# differ only by the live run loop and the device layer. The runs alternate, and the medians
# of ROUNDS runs of each are printed with their ratio. A third live run of the defaults serves
# --metrics and --control meanwhile: its ratio to the plain live run is their cost.
#
#   bench/live.sh [BUILD_DIR] [SECONDS] [ROUNDS]     (defaults: build, 60, 5)
#
# Not part of CI. Needs a Release build with ALSA (libasound2-dev) and alsa-utils' plug-ins.
set -euo pipefail
build="${1:-build}"
seconds="${2:-60}"
rounds="${3:-5}"
program="$build/quorvane"
siggen="$build/quorvane-siggen"
for tool in "$program" "$siggen"; do
  [ -x "$tool" ] || { echo "live: $tool not found (build first)" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

"$siggen" --seconds "$seconds" --rate 48000 "$scratch/programme.wav" 2>/dev/null
tail -c +45 "$scratch/programme.wav" >"$scratch/capture.raw"
cat >"$scratch/asound.conf" <<EOF
</usr/share/alsa/alsa.conf>
pcm.cap { type file slave.pcm "null" infile "$scratch/capture.raw" file "/dev/null" format "raw" }
pcm.play_file { type file slave.pcm "null" file "$scratch/played.wav" format "wav" }
pcm.play { type plug slave { pcm "play_file" format S16_LE channels 2 } }
pcm.mpx_file { type file slave.pcm "null" file "$scratch/mpx.wav" format "wav" }
pcm.mpx { type plug slave { pcm "mpx_file" format S16_LE channels 2 } }
EOF
printf '[Soundcard - Input]\nDevice ID=cap\nSample rate=48000\n' >"$scratch/defaults.qvp"
cat "$scratch/defaults.qvp" - >"$scratch/fm.qvp" <<'EOF'
[FM Transmitter]
Enabled=1
Stereo encoder enabled=1
RDS encoder enabled=1
EOF

# CPU seconds of a command, from GNU time.
cpu() {
  /usr/bin/time -f '%U %S' -o "$scratch/time" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f", $1 + $2 }' "$scratch/time"
}

# A live run stopped once `file` holds the programme's length: its CPU seconds per audio second
# of what it played (slightly more than the programme, by the polling).
live() {
  local file="$1" rate="$2"
  shift 2
  rm -f "$file"
  ALSA_CONFIG_PATH="$scratch/asound.conf" /usr/bin/time -f '%U %S' -o "$scratch/time" \
    "$program" "$@" >/dev/null 2>&1 &
  local pid=$! wanted=$((44 + seconds * rate * 4))
  while [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -lt "$wanted" ]; do sleep 0.01; done
  kill -TERM "$(pgrep -P "$pid" -x quorvane)" 2>/dev/null || true
  wait "$pid" || true
  local bytes
  bytes="$(stat -c %s "$file")"
  # GNU time puts a line about the signal first.
  awk -v b="$bytes" -v r="$rate" 'END { printf "%.5f", ($1 + $2) / ((b - 44) / (4 * r)) }' "$scratch/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for _ in $(seq "$rounds"); do
  batch="$(cpu "$program" "$scratch/programme.wav" "$scratch/out.wav" "$scratch/defaults.qvp")"
  awk -v c="$batch" -v s="$seconds" 'BEGIN { printf "%.5f\n", c / s }' >>"$scratch/batch"
  live "$scratch/played.wav" 48000 alsa:cap alsa:play "$scratch/defaults.qvp" >>"$scratch/live"
  echo >>"$scratch/live"
  live "$scratch/played.wav" 48000 --metrics 0 --control "$scratch/control" alsa:cap alsa:play \
    "$scratch/defaults.qvp" >>"$scratch/live-served"
  echo >>"$scratch/live-served"
  batch="$(cpu "$program" --mpx-out "$scratch/mpx-out.wav" "$scratch/programme.wav" \
    "$scratch/out.wav" "$scratch/fm.qvp")"
  awk -v c="$batch" -v s="$seconds" 'BEGIN { printf "%.5f\n", c / s }' >>"$scratch/batch-fm"
  live "$scratch/mpx.wav" 192000 --mpx-out alsa:mpx alsa:cap alsa:play "$scratch/fm.qvp" \
    >>"$scratch/live-fm"
  echo >>"$scratch/live-fm"
done

report() {
  local name="$1" batch live
  batch="$(median <"$scratch/$2")"
  live="$(median <"$scratch/$3")"
  awk -v n="$name" -v b="$batch" -v l="$live" 'BEGIN {
    printf "%-26s file run %.4f, live run %.4f CPU s per audio s (live/file %.3f; realtime factors %.1f and %.1f)\n",
           n, b, l, l / b, 1 / b, 1 / l }'
}
echo "medians of $rounds runs, $seconds s of programme at 48 kHz:"
report "defaults" batch live
report "FM, multiplex at 192 kHz" batch-fm live-fm
served="$(median <"$scratch/live-served")"
plain="$(median <"$scratch/live")"
awk -v s="$served" -v p="$plain" 'BEGIN {
  printf "%-26s live run %.4f CPU s per audio s (served/plain live %.3f; realtime factor %.1f)\n",
         "defaults, metrics+control", s, s / p, 1 / s }'
