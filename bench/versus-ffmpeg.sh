#!/usr/bin/env bash
# The whole program against a reference chain of ffmpeg on the same programme, paired on one
# pinned core: a 5-band mcompand with a gain and a limiter, the nearest thing a general tool
# has to a broadcast chain. Each pair runs Quorvane and ffmpeg back to back, so load on a shared
# machine falls on both; the figure to quote is the median of the ratios
# (ffmpeg CPU seconds / Quorvane CPU seconds: above 1 means Quorvane is faster).
#
#   bench/versus-ffmpeg.sh [BUILD_DIR] [SECONDS] [PAIRS] [CORE]   (defaults: build 300 5 0)
#
# CPU is user + system of the whole process, every thread, from GNU time. Cases: the built-in
# defaults; a loud preset; FM with stereo, RDS and the multiplex at 176.4 kHz; and each of
# these with --report. Needs a Release build (quorvane, quorvane-siggen), ffmpeg
# (apt-get install -y ffmpeg), GNU time (apt-get install -y time) and taskset (util-linux).
set -euo pipefail
build="${1:-build}"
seconds="${2:-300}"
pairs="${3:-5}"
core="${4:-0}"
for tool in "$build/quorvane" "$build/quorvane-siggen"; do
  [ -x "$tool" ] || { echo "versus-ffmpeg: $tool not found (build first)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "versus-ffmpeg: needs ffmpeg (apt-get install -y ffmpeg)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "versus-ffmpeg: needs GNU time (apt-get install -y time)" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

"$build/quorvane-siggen" --seconds "$seconds" "$scratch/programme.wav" 2>/dev/null
cat >"$scratch/loud.qvp" <<'EOF'
[Quorvane Configuration]
CPU usage - Quality=0
[Common]
Extra loudness=3
Bass protection - Two steps=1
[Multiband Compressor]
Very high quality enabled=1
EOF
cat >"$scratch/fm.qvp" <<'EOF'
[FM Transmitter]
Enabled=1
Pre-emphasize=1
Output is pre-emphasized=1
Stereo encoder enabled=1
RDS encoder enabled=1
EOF

band() { echo "$1,$2 6 -90/-90,-40/-34,-20/-22,0/-14 $3"; }
filter="mcompand=args='$(band 0.005 0.1 150) | $(band 0.003 0.05 500) | $(band 0.001 0.03 2000) | $(band 0.0005 0.02 6000) | $(band 0.0002 0.01 22000)',volume=9dB,alimiter=limit=0.891:attack=5:release=50:level=disabled"

# CPU seconds (user + system, all threads) of one command on the pinned core.
cpu() {
  /usr/bin/time -f "%U %S" -o "$scratch/time" taskset -c "$core" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f\n", $1 + $2 }' "$scratch/time"
}
reference() {
  cpu ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -i "$scratch/programme.wav" \
      -af "$filter" -c:a pcm_s16le -f wav -y /dev/null
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-16s %10s %10s %8s %10s\n' case quorvane_s ffmpeg_s ratio realtime
for name in defaults loud fm defaults+report loud+report fm+report; do
  arguments=()
  case "$name" in *report) arguments+=(--report "$scratch/run.json") ;; esac
  case "$name" in fm*) arguments+=(--mpx-out "$scratch/mpx.wav") ;; esac
  arguments+=("$scratch/programme.wav" "$scratch/out.wav")
  case "$name" in loud*) arguments+=("$scratch/loud.qvp") ;; fm*) arguments+=("$scratch/fm.qvp") ;; esac
  : >"$scratch/ours"; : >"$scratch/theirs"; : >"$scratch/ratios"
  for ((i = 0; i < pairs; i++)); do
    ours="$(cpu "$build/quorvane" "${arguments[@]}")"
    theirs="$(reference)"
    echo "$ours" >>"$scratch/ours"; echo "$theirs" >>"$scratch/theirs"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f\n", b / a }' >>"$scratch/ratios"
  done
  ours="$(median <"$scratch/ours")"
  printf '%-16s %10s %10s %8s %9.0fx\n' "$name" "$ours" "$(median <"$scratch/theirs")" \
      "$(median <"$scratch/ratios")" "$(awk -v s="$seconds" -v c="$ours" 'BEGIN { print s / c }')"
done
