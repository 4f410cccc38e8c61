#!/usr/bin/env bash
# Long-run soak: pipes generated programme through the program, once with the built-in
# defaults and once with a loud FM preset that also writes the multiplex (--mpx-out), and
# samples the process's resident memory along the way. A station runs the program for months,
# so its memory must stay flat once the run has started: the figures to compare are the
# resident size after the first minute of programme and at the end.
#
#   bench/soak.sh [BUILD_DIR] [MINUTES]     (defaults: build, 30)
#
# Not part of CI: at about 20 times real time, 30 minutes of programme take a few minutes per
# run. Needs the programs of a Release build (quorvane and quorvane-siggen).
set -euo pipefail
build="${1:-build}"
minutes="${2:-30}"
interval=2 # seconds between memory samples
program="$build/quorvane"
siggen="$build/quorvane-siggen"
for tool in "$program" "$siggen"; do
  [ -x "$tool" ] || { echo "soak: $tool not found (build first)" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Loud FM: dense processing into the transmitter with stereo encoder, RDS (with the running
# clock of the default PS script) and the oversampled hard limit.
cat >"$scratch/loud-fm.qvp" <<'EOF'
[Common]
Pre amplifier=2
Post amplifier=1.2
Extra loudness=2
[Multiband Compressor]
Enabled=1
Very high quality enabled=1
[Final Limiter]
Enabled=1
[Stereo]
Stereo Boost Enabled=1
[FM Transmitter]
Enabled=1
Pre-emphasize=1
Stereo encoder enabled=1
RDS encoder enabled=1
RDS ClockTime enabled=1
RDS RadioText enabled=1
EOF

# Resident memory in KiB of process $1 (VmRSS), or nothing once it has ended.
rss_of() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || true; }

# soak NAME PROGRAMME-OPTION [ARGUMENTS...]: one run; prints its memory figures.
soak() {
  local name="$1" signal="$2"
  shift 2
  local samples="$scratch/$name.rss"
  : >"$samples"
  local start=$SECONDS
  # The generator writes a WAV header and then the programme to the pipe as it goes.
  "$siggen" $signal --seconds $((minutes * 60)) - 2>/dev/null |
    "$program" "$@" 2>"$scratch/$name.console" >/dev/null &
  local pipeline=$!
  local pid=""
  for _ in $(seq 50); do
    pid="$(pgrep -n -P $$ -x quorvane || true)"
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "soak: $name did not start" >&2; return 1; }
  while kill -0 "$pid" 2>/dev/null; do
    local rss
    rss="$(rss_of "$pid")"
    [ -n "$rss" ] && echo "$((SECONDS - start)) $rss" >>"$samples"
    sleep "$interval"
  done
  wait "$pipeline" || { echo "soak: $name failed" >&2; tail -5 "$scratch/$name.console" >&2; return 1; }
  local elapsed=$((SECONDS - start))
  # The first minute of programme lasts 60 / (realtime factor) seconds of wall time.
  awk -v name="$name" -v minutes="$minutes" -v elapsed="$elapsed" '
    { t[NR] = $1; r[NR] = $2; if ($2 > peak) peak = $2 }
    END {
      if (NR == 0) { print name ": no samples"; exit 1 }
      settle = elapsed / minutes  # wall seconds per minute of programme
      for (i = 1; i <= NR && t[i] < settle; ++i) {}
      if (i > NR) i = NR
      printf "%-9s %d min of programme in %d s (%.1fx real time), %d samples\n",
             name, minutes, elapsed, minutes * 60 / (elapsed > 0 ? elapsed : 1), NR
      line = "          RSS by minute of programme (MiB):"
      step = minutes >= 10 ? 5 : 1
      for (m = step; m <= minutes; m += step) {
        for (j = 1; j < NR && t[j] < m * settle; ++j) {}
        line = line sprintf(" %d:%.1f", m, r[j] / 1024)
      }
      print line
      printf "          RSS after 1 min %.1f MiB, peak %.1f MiB, at the end %.1f MiB, growth %+.1f MiB\n",
             r[i] / 1024, peak / 1024, r[NR] / 1024, (r[NR] - r[i]) / 1024
    }' "$samples"
}

soak defaults "" - -
soak loud-fm --dense --mpx-out /dev/null - - "$scratch/loud-fm.qvp"
