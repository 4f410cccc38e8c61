/*
 * Holds the whole status page, markup, style and script, as one string and hands it out by
 * reference. In the browser the script runs a loop: poll fetches /status, the first answer makes
 * build create the table rows, update writes the figures into them, and a timer starts the next
 * round. Rows and figures meet in the cells map, keyed by element id, so build has to run before
 * show finds anything to write to. A failed request or an answer that is not JSON changes only the
 * state line, and the polling goes on.
 */
#include "frontend/MetricsServer.h"

namespace quorvane {

// Every figure stands in an element whose id is its key in /status (a pair or a list adds
// "_" and the index), written with one decimal (a count whole); a bar beside each level shows
// it on its scale.
// The page asks /status twice a second and needs nothing from outside the program.
const std::string& StatusPage() {
    // The literal ends at the first closing parenthesis followed by html and a quote, so the page
    // must not contain that; backslashes reach the browser as typed. The first answer fixes the
    // rows: a key missing then gets none later, and mpx_power_dbr also needs transmitter to be
    // true. Bars show the clamped share of the scale: on -30 to 3, a true peak of -13.5 gives 16.5
    // / 33, half the width. Null shows a dash and an empty bar. The timer starts after an answer
    // or failure, so requests do not overlap.
    static const std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quorvane status</title>
<style>
body { font: 15px system-ui, sans-serif; background: #111; color: #ddd; margin: 1.5em; }
h1 { font-size: 1.3em; margin: 0 0 .8em; }
table { border-collapse: collapse; }
td { padding: .2em .6em; white-space: nowrap; }
td.value { text-align: right; font-variant-numeric: tabular-nums; min-width: 5em; }
.bar { width: 320px; height: 12px; background: #333; }
.bar div { height: 100%; width: 0; background: #4c4; }
.bar.reduction div { background: #e93; }
.alarm { color: #f55; font-weight: bold; }
#state { color: #999; margin-top: 1em; }
</style>
</head>
<body>
<h1>Quorvane status</h1>
<table id="meters"></table>
<p id="state">waiting for /status</p>
<script>
"use strict";
// [key, label, unit, scale low, scale high, bar style]; a pair or list key repeats per index.
// A count is shown whole.
const rows = [
  ["input_peak_dbfs", "Input peak", "dBFS", -60, 0],
  ["output_peak_dbfs", "Output peak", "dBFS", -60, 0],
  ["short_term_lufs", "Loudness, short-term", "LUFS", -50, 0],
  ["integrated_lufs", "Loudness, integrated", "LUFS", -50, 0],
  ["true_peak_dbtp", "True peak", "dBTP", -30, 3],
  ["gain_reduction_db", "Gain reduction, band", "dB", 0, 20, "reduction"],
  ["mpx_power_dbr", "MPX power", "dBr", -12, 6],
  ["silence_seconds", "Silence", "s", 0, 60],
  ["xruns", "Xruns", "", 0, 0, "count"],
  ["reloads", "Settings reloads", "", 0, 0, "count"],
  ["processed_seconds", "Programme processed", "s", 0, 0],
  ["uptime_seconds", "Running for", "s", 0, 0],
];
const table = document.getElementById("meters");
const cells = {};
function cell(id, label, unit, low, high, style) {
  const tr = table.insertRow();
  tr.insertCell().textContent = label;
  const value = tr.insertCell();
  value.className = "value";
  value.id = id;
  tr.insertCell().textContent = unit;
  const meter = tr.insertCell();
  if (high > low) {
    meter.innerHTML = '<div class="bar ' + (style || "") + '"><div></div></div>';
  }
  cells[id] = { value: value, bar: meter.querySelector(".bar div"), low: low, high: high,
                decimals: style === "count" ? 0 : 1 };
}
function show(id, number) {
  const c = cells[id];
  if (!c) return;
  c.value.textContent = number === null ? "\u2013" : number.toFixed(c.decimals);
  if (c.bar) {
    const share = number === null ? 0 : (number - c.low) / (c.high - c.low);
    c.bar.style.width = (100 * Math.min(1, Math.max(0, share))) + "%";
  }
}
let built = false;
function build(status) {
  for (const [key, label, unit, low, high, style] of rows) {
    const value = status[key];
    if (Array.isArray(value)) {
      const names = key.endsWith("_dbfs") ? ["left", "right"] : null;
      value.forEach((_, i) => cell(key + "_" + i, label + " " + (names ? names[i] : i + 1),
                                   unit, low, high, style));
    } else if (key in status && (key !== "mpx_power_dbr" || status.transmitter)) {
      cell(key, label, unit, low, high, style);
    }
  }
  built = true;
}
function update(status) {
  if (!built) build(status);
  for (const [key] of rows) {
    const value = status[key];
    if (Array.isArray(value)) value.forEach((v, i) => show(key + "_" + i, v));
    else if (key in status) show(key, value);
  }
  const state = document.getElementById("state");
  state.textContent = status.silence ? "SILENCE on the input" : "programme on the input";
  state.className = status.silence ? "alarm" : "";
  state.dataset.updated = "yes";
}
async function poll() {
  try {
    const answer = await fetch("/status", { cache: "no-store" });
    update(await answer.json());
  } catch (e) {
    document.getElementById("state").textContent = "no answer from the processor";
  }
  setTimeout(poll, 500);
}
poll();
</script>
</body>
</html>
)html";
    // The first call builds the string and later calls return the same object, so callers may keep
    // the reference while the program runs.
    return page;
}

} // namespace quorvane
