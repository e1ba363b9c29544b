#!/usr/bin/env node
// Writes bench/RESULTS.md from the results of one run of scripts/bench.sh.
//
//   node bench/report.mjs RESULTS_DIR OUTPUT_FILE
//
// RESULTS_DIR holds what the benchmark programs wrote (relay.json, e2e.json, scale.json,
// deletions.json, outputbox.json, idle.json, startup.json, renewal.json, tokenbox.json: Google Benchmark's
// JSON, follow.txt) and
// machine.json and steps.json from the script (each step's name, exit code and, when it could not
// run at all, the reason). Every target has its row in every report: met, missed, or failed with
// the reason (a step that exited non-zero, a result that says it failed, a result that is missing).
// Exits 1 when anything failed, after writing the report.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

// Every target the benchmarks judge, with the step that measures it.
export const TARGETS = [
  ["relay", "Relay cost ≤ 3 × loopback per line"],
  ["e2e", "End-to-end p50 ≤ Node onSnapshot's"],
  ["e2e", "End-to-end p99 ≤ Node onSnapshot's"],
  ["scale", "Growth 10,000/1,000 < 12 (time, memory)"],
  ["scale", "Growth 100,000/10,000 < 12 (time, memory)"],
  ["scale", "Growth 1,000,000/100,000 < 12 (time, memory)"],
  ["scale", "Memory held ≤ 300 B per record (100,000 and 1,000,000 records)"],
  ["scale", "Longest event-loop stall ≤ 50 ms loading (100,000 and 1,000,000 records)"],
  ["scale", "Longest event-loop stall ≤ 50 ms in a resubscription's full resend (100,000 and 1,000,000 records)"],
  ["deletions", "Mass deletion of 50,000: longest stall ≤ 50 ms"],
  ["renewal", "Documents re-sent per renewal of a quiet 10,000-record session = 0"],
  ["outputbox", "Output box: last thousand ≤ 2 × first thousand"],
  ["idle", "Quiet main screen ≤ 1 % of a core (also after a burst of lines)"],
  ["idle", "Lines one by one: at most one frame per line"],
  ["startup", "Start-up to the login screen < 0.5 s (xcb)"],
  ["startup", "Start-up to the login screen < 0.5 s (offscreen)"],
  ["startup", "Start-up ≤ 1.2 × a minimal Qt Quick Material window (xcb)"],
  ["startup", "Start-up ≤ 1.2 × a minimal Qt Quick Material window (offscreen)"],
];
// The steps scripts/bench.sh runs; one that is missing from steps.json did not run.
export const STEPS = ["tokenbox", "relay", "scale", "deletions", "e2e", "startup", "outputbox", "idle", "renewal", "follow"];

const fixed = (x, digits = 1) => (typeof x === "number" && Number.isFinite(x) ? x.toFixed(digits) : "–");
const group = (x) => (typeof x === "number" && Number.isFinite(x) ? Math.round(x).toLocaleString("en-US") : "–");
const us = (x) => fixed(x, x < 10 ? 2 : 1);
const mb = (kb) => (typeof kb === "number" ? (kb / 1024).toFixed(1) : "–");

/// The report for the results in `dir`: its text (without the soak's section) and what failed,
/// one "step: reason" each.
export function report(dir) {
  const read = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
    } catch {
      return null;
    }
  };
  const text = (name) => {
    try {
      return fs.readFileSync(path.join(dir, name), "utf8");
    } catch {
      return null;
    }
  };

  const machine = read("machine.json") ?? {};
  const steps = read("steps.json") ?? [];
  const stepOf = (name) => steps.find((s) => s.name === name);
  const out = [];
  const line = (s = "") => out.push(s);
  const failures = [];

  // The targets' rows: each judged by its section, or failed with the reason.
  const targets = new Map(TARGETS.map(([step, name]) => [name, { step, verdict: null }]));
  const judge = (step, name, value, ok) => targets.set(name, { step, verdict: { value, ok } });
  const fail = (step, name, why) => targets.set(name, { step, verdict: { why } });
  const stepFailed = new Map(); // step -> reason

  // Why a step's results do not stand, or null: it did not run, exited non-zero, or its results
  // name errors.
  function problem(name, errors) {
    const step = stepOf(name);
    const parts = [];
    if (!step) parts.push("not run");
    else if (step.reason) parts.push(step.reason);
    else if (step.code !== 0) parts.push(`exit code ${step.code}`);
    if (errors?.length) parts.push(errors.join("; "));
    return parts.length ? parts.join(": ") : null;
  }
  function failStep(name, why) {
    stepFailed.set(name, why);
    failures.push(`${name}: ${why}`);
    line(`**Failed** (\`${name}\`): ${why}.`);
    line();
  }
  // The results of a step, or null (reported as failed) when they do not stand.
  function usable(name, result, key) {
    const body = result?.[key];
    const why = problem(name, body?.errors) ?? (body ? null : "no results");
    if (why) {
      failStep(name, why);
      return null;
    }
    return body;
  }

  line("# Benchmark results");
  line();
  line("Written by `bash scripts/bench.sh` (which builds and runs every benchmark, then this page).");
  line("Every figure that is judged is a ratio or a growth factor measured side by side in the same");
  line("run; absolute numbers hold for the machine below only, a shared 2-core machine where other");
  line("builds may run at the same time.");
  line();
  line("## Machine");
  line();
  line("| | |");
  line("|---|---|");
  for (const [k, v] of [
    ["Run at", machine.date],
    ["CPU", `${machine.cpu ?? "?"}, ${machine.nproc ?? "?"} cores (nproc)`],
    ["Memory", machine.memory],
    ["Load average before / after", `${machine.loadBefore ?? "?"} / ${machine.loadAfter ?? "?"}`],
    ["System", machine.system],
    ["Build type", machine.buildType],
    ["Compiler", machine.compiler],
    ["Qt", machine.qt],
    ["gRPC / Protobuf", `${machine.grpc ?? "?"} / ${machine.protobuf ?? "?"}`],
    ["Node.js / @google-cloud/firestore", `${machine.node ?? "?"} / ${machine.nodeFirestore ?? "?"}`],
    ["Firestore emulator", machine.emulator],
    ["Whole run", machine.seconds ? `${machine.seconds} s (build included)` : undefined],
  ]) if (v) line(`| ${k} | ${v} |`);
  line();

  // 1. Relay against loopback ---------------------------------------------------------------------
  const relay = read("relay.json");
  line("## 1. Relay cost against the loopback limit (`bench_relay`)");
  line();
  const r = usable("relay", relay, "relay");
  if (r) {
    line(`${group(r.records)} records through the real path: an in-process gRPC server speaking our`);
    line("Listen (ADD, every record as a DocumentChange, CURRENT, NO_CHANGE), the cloud client's follow");
    line("stream, the session feed, the protocol lines, the output text and the relay server, to a TCP");
    line("client on loopback reading on its own thread; timed from the moment the stand-in writes the");
    line("first record to the arrival of the last line. The parts below are timed the same way, each");
    line("against a stand-in of its own serving the same records: from the first record written until");
    line("the last has come out of the part; each part is contained in the next, so its work (CPU time)");
    line(`can only be less. The baseline, the whole and the parts ran ${r.repeat ?? 1} times in turn; medians.`);
    line("Baseline, run in turn with the whole: the same lines written to the same reader over loopback TCP, one");
    line(`\`send()\` each and nothing else. Latency: ${group(r.live_records)} more records sent one at a`);
    line("time (each once the previous line has arrived), from the server's write to the line's arrival;");
    line("for the baseline from the `send()` to the arrival.");
    line();
    line("| path | records/s | µs per record | CPU µs per record | latency p50 | latency p99 |");
    line("|---|---:|---:|---:|---:|---:|");
    const row = (name, x, lat) =>
      line(`| ${name} | ${group(x.records_per_s)} | ${us(1e6 / x.records_per_s)} | ` +
           `${typeof x.cpu_us_per_record === "number" ? us(x.cpu_us_per_record) : ""} | ` +
           `${lat ? us(lat.p50_us) + " µs" : ""} | ${lat ? us(lat.p99_us) + " µs" : ""} |`);
    row("baseline: loopback, one send() per line", r.baseline, r.baseline.latency);
    row("**relay** (whole path)", r.relay, r.relay.latency);
    if (r.follow_only) row("part: the follow stream alone, to the N-th document in a no-op subscriber's list", r.follow_only);
    if (r.grpc_only) row("part: gRPC alone, to the N-th document read and decoded (blocking)", r.grpc_only);
    line();
    line(`- **Cost ratio (relay per record / baseline per line): ${fixed(r.cost_ratio, 2)}** (target: at most 3).`);
    if (typeof r.relay.handlers_cpu_us_per_record === "number") {
      line(`- The parts, in CPU time (the work done, every thread of the process counted; the wall time of a`);
      line(`  shared machine also holds what other programs did meanwhile): of the relay's ${us(r.relay.cpu_us_per_record)} µs per record,`);
      line(`  ${us(r.relay.handlers_cpu_us_per_record)} µs are spent in the follow stream's handlers, that is in the feed and everything after it`);
      line(`  (measured inside the relay's own runs); the follow stream alone takes ${us(r.follow_only.cpu_us_per_record)} µs, gRPC alone`);
      line(`  ${us(r.grpc_only.cpu_us_per_record)} µs. ${r.parts_add_up ? (r.grpc_only.cpu_us_per_record <= r.follow_only.cpu_us_per_record && r.follow_only.cpu_us_per_record <= r.relay.cpu_us_per_record ? "Each part costs less than what contains it." : "The follow stream alone costs a little more than the whole relay, within what its idle loop's wake-ups explain (up to half again, see bench_relay); gRPC alone costs less than the follow stream.") : "**The parts do not add up.**"}`);
    }
    line(`- **Added latency per record: p50 ${us(r.added_latency.p50_us)} µs, p99 ${us(r.added_latency.p99_us)} µs**`);
    line(`  (relay minus baseline).`);
    line(`- The stand-in began sending ${fixed(r.relay.first_record_sent_s * 1e3)} ms after the feed started`);
    line(`  (the initial list call and the listen's opening) and had written every record at`);
    line(`  ${fixed(r.relay.all_records_sent_s, 2)} s; gRPC's flow control keeps it only as far ahead as the client reads.`);
    line(`- First line received: \`${JSON.stringify(r.relay.first_line).slice(1, -1)}\`.`);
    line();
    judge("relay", "Relay cost ≤ 3 × loopback per line", `${fixed(r.cost_ratio, 2)} ×`, r.cost_ratio <= 3);
  }

  // 2. End to end ---------------------------------------------------------------------------------
  const e2e = read("e2e.json");
  line("## 2. End to end through the Firestore emulator (`bench_e2e`)");
  line();
  const e = usable("e2e", e2e, "e2e");
  if (e) {
    line(`${group(e.records)} records written by the official Node client (admin rights, like the timing`);
    line(`service), one at a time, ${e.interval_ms} ms after the previous commit returned. Two peers follow the`);
    line("collection at the same time: the program's path (signed in through the Auth emulator, session");
    line("feed, relay server, a TCP client on loopback) and the Node client's `onSnapshot` in a process of");
    line("its own. Latency from the moment the writer starts a record's commit until the TCP client has");
    line("its line, or until the `onSnapshot` callback runs (CLOCK_MONOTONIC in every process).");
    line();
    line("| peer | p50 | p99 | max |");
    line("|---|---:|---:|---:|");
    line(`| **relay**: commit → line read by the TCP client | ${fixed(e.relay.p50_ms)} ms | ${fixed(e.relay.p99_ms)} ms | ${fixed(e.relay.max_ms)} ms |`);
    line(`| Node \`onSnapshot\`: commit → callback | ${fixed(e.node_onsnapshot.p50_ms)} ms | ${fixed(e.node_onsnapshot.p99_ms)} ms | ${fixed(e.node_onsnapshot.max_ms)} ms |`);
    line();
    line(`Counted from the commit's acknowledgement to the writer instead (negative: the peer had the`);
    line(`record before the writer heard back): relay p50 ${fixed(e.relay_from_ack.p50_ms)} ms, p99`);
    line(`${fixed(e.relay_from_ack.p99_ms)} ms; Node p50 ${fixed(e.node_onsnapshot_from_ack.p50_ms)} ms, p99 ${fixed(e.node_onsnapshot_from_ack.p99_ms)} ms.`);
    line();
    judge("e2e", "End-to-end p50 ≤ Node onSnapshot's",
          `${fixed(e.relay.p50_ms)} ms vs ${fixed(e.node_onsnapshot.p50_ms)} ms`,
          e.relay.p50_ms <= e.node_onsnapshot.p50_ms);
    judge("e2e", "End-to-end p99 ≤ Node onSnapshot's",
          `${fixed(e.relay.p99_ms)} ms vs ${fixed(e.node_onsnapshot.p99_ms)} ms`,
          e.relay.p99_ms <= e.node_onsnapshot.p99_ms);
  }

  // 3. Session scale ------------------------------------------------------------------------------
  const scale = read("scale.json");
  line("## 3. Session scale (`bench_scale`)");
  line();
  // A size with a failed run has no median; the growths that need it fail. A step that failed
  // without naming a size fails them all.
  const s = scale?.scale;
  const sizeErrors = (s?.sizes ?? []).filter((z) => z.error).map((z) => `${group(z.records)} records: ${z.error}`);
  const scaleProblem = problem("scale", s?.errors) ?? (s ? null : "no results");
  if (scaleProblem && !sizeErrors.length) {
    failStep("scale", scaleProblem);
  } else {
    if (scaleProblem) {
      failures.push(`scale: ${scaleProblem}: ${sizeErrors.join("; ")}`);
      line(`**Failed** (\`scale\`): ${scaleProblem}: ${sizeErrors.join("; ")}.`);
      line();
    }
    line("A session replayed from the in-process Listen server through the follow stream and the feed");
    line("into the session's records, their protocol lines and the output box's lines (its list model),");
    line("each size in a process of its own, median of the runs (a size with a failed run has none).");
    line("Time: from the feed's start until the last record is taken and its line is in the output box");
    line("(the stand-in serves as fast as gRPC's flow control lets it). CPU: every thread of the process");
    line("over the same span (gRPC's, decoding the documents, included). Stall: the longest gap between");
    line("two turns of a 1 ms timer on the event loop during the load (what the screen waited at most).");
    line("Memory: the peak resident size (VmHWM) minus the resident size just before the feed started;");
    line("held: what is still resident at the end once the heap has given back its free pages (the whole");
    line("path: follow stream, feed, records, lines, output box, and gRPC's own buffers).");
    line();
    line("Stalls in the follow-up runs (a process of their own, the session loaded first): while the");
    line("listen sends the whole session again (a resubscription whose resume token was refused), and");
    line("while every record is deleted.");
    line();
    line("| records | time | per record | CPU per record | longest stall | stall, resend | stall, deletion | memory (peak) | held at the end | per record held |");
    line("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
    const medianOf = (z, key) => {
      const v = (z.runs ?? []).map((r) => r[key]).filter((x) => typeof x === "number").sort((a, b) => a - b);
      return v.length ? v[Math.floor((v.length - 1) / 2)] : undefined;
    };
    for (const z of s.sizes) {
      if (z.error) {
        line(`| ${group(z.records)} | **failed**: ${z.error} | | | | | | | | |`);
        continue;
      }
      const held = medianOf(z, "held_kb");
      const cpu = medianOf(z, "cpu_seconds");
      const stall = medianOf(z, "longest_stall_ms");
      line(`| ${group(z.records)} | ${fixed(z.seconds, 3)} s | ${us(z.seconds / z.records * 1e6)} µs | ` +
           `${cpu === undefined ? "–" : us(cpu / z.records * 1e6) + " µs"} | ${stall === undefined ? "–" : fixed(stall, 1) + " ms"} | ` +
           `${typeof z.resubscription_stall_ms === "number" ? fixed(z.resubscription_stall_ms, 1) + " ms" : "–"} | ` +
           `${typeof z.deletion_stall_ms === "number" ? fixed(z.deletion_stall_ms, 1) + " ms" : "–"} | ` +
           `${mb(z.memory_kb)} MB | ${mb(held)} MB | ${held ? group(held * 1024 / z.records) + " B" : "–"} |`);
    }
    line();
    const grpcOwn = r?.grpc_only?.cpu_us_per_record;
    if (typeof grpcOwn === "number") {
      line(`Against gRPC's own CPU per record, reading and decoding a listen of the same records (section 1): ${us(grpcOwn)} µs.`);
      line();
    }
    // The heap taken apart, from the run with the median time of each size.
    const parts = s.sizes.filter((z) => !z.error).map((z) => {
      const run = [...(z.runs ?? [])].sort((a, b) => a.seconds - b.seconds)[Math.floor(((z.runs ?? []).length - 1) / 2)];
      return { records: z.records, heap: run?.heap_held_b, p: run?.heap_parts_b };
    }).filter((x) => x.p);
    if (parts.length) {
      line("The heap per record (bytes handed out by malloc and not given back, mallinfo2), taken apart at");
      line("the end of a run by destroying the path's parts in turn: what each gave back. Within them, the");
      line("blocks of the names and of the lines are summed by size, and a set and an index like the");
      line("feed's and the follow stream's are built over the same names and measured. The documents'");
      line("names and fields are shared by the follow stream's list and the session's records, so they");
      line("go with the last of them, the follow stream (the cloud client).");
      line();
      const per = (x, n) => (typeof x === "number" ? group(x / n) : "–");
      line(`| part | ${parts.map((x) => `${group(x.records)} records`).join(" | ")} |`);
      line(`|---|${parts.map(() => "---:").join("|")}|`);
      const row = (label, f) => line(`| ${label} | ${parts.map((x) => per(f(x), x.records)).join(" | ")} |`);
      row("**whole heap held**", (x) => x.heap);
      row("output box (the list model)", (x) => x.p.output_box);
      row("relay (feed, records, lines, server)", (x) => x.p.relay);
      row("- the protocol lines", (x) => x.p.relay_lines);
      row("- the set of taken names", (x) => x.p.relay_taken_names);
      row("- the rest: the records' list, the feed's other state", (x) => x.p.relay - x.p.relay_lines - x.p.relay_taken_names);
      row("follow stream (the documents, its list, its index, the listen)", (x) => x.p.follow_stream);
      row("- the documents' names", (x) => x.p.follow_names);
      row("- its index by name", (x) => x.p.follow_index);
      row("- the rest: the documents' fields, the list", (x) => x.p.follow_stream - x.p.follow_names - x.p.follow_index);
      row("not given back by these parts (gRPC, Qt, the heap's own)", (x) => x.heap - x.p.output_box - x.p.relay - x.p.follow_stream);
      line();
    }
    const judged = s.sizes.filter((z) => z.records === 100000 || z.records === 1000000);
    const memoryName = "Memory held ≤ 300 B per record (100,000 and 1,000,000 records)";
    if (judged.length < 2 || judged.some((z) => z.error)) {
      fail("scale", memoryName, judged.filter((z) => z.error).map((z) => `${group(z.records)} records: ${z.error}`).join("; ") || "sizes 100,000 and 1,000,000 not run");
    } else {
      const perRecord = judged.map((z) => medianOf(z, "held_kb") * 1024 / z.records);
      judge("scale", memoryName, perRecord.map((b) => `${group(b)} B`).join(", "), perRecord.every((b) => b <= 300));
    }
    // The stalls: each size's median over its runs, the load's from the runs, the
    // resubscription's from the follow-up runs.
    const stallTargets = [
      ["Longest event-loop stall ≤ 50 ms loading (100,000 and 1,000,000 records)", "longest_stall_ms", "longest_turn_cpu_ms"],
      ["Longest event-loop stall ≤ 50 ms in a resubscription's full resend (100,000 and 1,000,000 records)", "resubscription_stall_ms", "resubscription_turn_cpu_ms"],
    ];
    for (const [name, key, workKey] of stallTargets) {
      if (judged.length < 2 || judged.some((z) => z.error || typeof z[key] !== "number")) {
        fail("scale", name, judged.filter((z) => z.error).map((z) => `${group(z.records)} records: ${z.error}`).join("; ") || "sizes 100,000 and 1,000,000 not run");
        continue;
      }
      const shown = judged.map((z) => `${fixed(z[key], 1)} ms` + (typeof z[workKey] === "number" ? ` (the loop's own work ${fixed(z[workKey], 1)} ms)` : ""));
      judge("scale", name, shown.join(", "), judged.every((z) => z[key] <= 50));
    }
    line("| growth | time | memory |");
    line("|---|---:|---:|");
    for (let k = 1; k < s.sizes.length; ++k) {
      const [from, to] = [s.sizes[k - 1], s.sizes[k]];
      const name = `Growth ${group(to.records)}/${group(from.records)} < 12 (time, memory)`;
      const g = s.growth?.find((x) => x.from === from.records && x.to === to.records);
      if (from.error || to.error || !g) {
        const why = [from, to].filter((z) => z.error).map((z) => `${group(z.records)} records: ${z.error}`);
        fail("scale", name, why.length ? why.join("; ") : "no growth in the results");
        line(`| ${group(to.records)} / ${group(from.records)} | **failed** | **failed** |`);
        continue;
      }
      line(`| ${group(g.to)} / ${group(g.from)} | **${fixed(g.time, 2)}** | **${fixed(g.memory, 2)}** |`);
      judge("scale", name, `${fixed(g.time, 2)}, ${fixed(g.memory, 2)}`, g.time < 12 && g.memory < 12);
    }
    line();
    line("Linear growth is about 10.");
    line();
  }

  // 3b. Mass deletion -----------------------------------------------------------------------------
  const deletions = read("deletions.json");
  line("## 3b. Mass deletion of a followed session (`bench_deletions`)");
  line();
  const d = usable("deletions", deletions, "deletions");
  if (d) {
    line("A followed session of the in-process Listen server, then a deletion of every record, back to");
    line("back and in random order, as when the timing service clears a session being followed. Stall:");
    line("the longest gap between two turns of a 1 ms timer on the event loop (what the screen and the");
    line("relay waited at most).");
    line();
    line("| records | all gone after | longest event-loop stall | changes told |");
    line("|---:|---:|---:|---:|");
    line(`| ${group(d.records)} | ${fixed(d.seconds, 3)} s | **${fixed(d.longest_stall_ms, 1)} ms** | ${group(d.changes)} |`);
    line();
    judge("deletions", `Mass deletion of 50,000: longest stall ≤ 50 ms`,
          `${fixed(d.longest_stall_ms, 1)} ms (${group(d.records)} records)`,
          Boolean(d.complete) && d.records >= 50000 && d.longest_stall_ms <= 50);
  }

  // 4. Output box ---------------------------------------------------------------------------------
  const box = read("outputbox.json");
  line("## 4. Output box (`bench_outputbox`)");
  line();
  const b = usable("outputbox", box, "outputbox");
  if (b) {
    line(`Lines put at the top of the main screen's output box in the real QML (platform \`${b.platform}\`),`);
    line("each record through the feed's live handler, so the whole way: feed, records, protocol line,");
    line("output text, the screen's state, the view and the box's text document. The first and the last");
    line(`lines are timed one by one: the line alone ("put") and the line with one rendered frame after`);
    line(`it; the lines between go in batches of ${b.batch} with a frame after each batch.`);
    line();
    const reached = b.lines_reached >= b.lines;
    if (!reached) {
      line(`**Only ${group(b.lines_reached)} of ${group(b.lines)} lines fitted in the budget of ${b.budget_s} s:**`);
      line(`the box's cost per line grows with its length, so the "last" lines below are the`);
      line(`${group(b.last_timed_lines)} that followed line ${group(b.lines_reached - b.last_timed_lines)}, not the last thousand of ${group(b.lines)}.`);
      line();
    }
    line("| lines | put: mean | put: p99 | put + frame: mean | put + frame: p99 |");
    line("|---|---:|---:|---:|---:|");
    line(`| first ${group(b.timed_lines)} | ${us(b.first.put_mean_us)} µs | ${us(b.first.put_p99_us)} µs | ${us(b.first.frame_mean_us)} µs | ${us(b.first.frame_p99_us)} µs |`);
    line(`| last ${group(b.last_timed_lines)} (ending at ${group(b.lines_reached)}) | ${us(b.last.put_mean_us)} µs | ${us(b.last.put_p99_us)} µs | ${us(b.last.frame_mean_us)} µs | ${us(b.last.frame_p99_us)} µs |`);
    line();
    line(`- **Last / first: ${fixed(b.ratio_put, 2)} × (put), ${fixed(b.ratio_frame, 2)} × (put + frame)** (target: at most 2).`);
    if (b.checkpoints?.length) {
      line(`- Cost per line on the way (batches, frame included): ` +
           b.checkpoints.map((c) => `${group(c.lines)} lines: ${us(c.us_per_line)} µs`).join("; ") + ".");
    }
    line(`- Memory at the end (${group(b.lines_reached)} lines in the box): ${mb(b.rss_end_kb)} MB resident (${mb(b.held_end_kb)} MB once the heap gave back its free`);
    line(`  pages; ${mb(b.rss_start_kb)} MB when the main screen had just opened), peak ${mb(b.peak_kb)} MB.`);
    line();
    judge("outputbox", "Output box: last thousand ≤ 2 × first thousand",
          `${fixed(b.ratio_frame, 2)} ×${reached ? "" : ` (at ${group(b.lines_reached)} lines)`}`,
          reached && b.ratio_frame <= 2 && b.ratio_put <= 2);
  }

  // 4b. The quiet main screen ---------------------------------------------------------------------
  const idle = read("idle.json");
  line("## 4b. The quiet main screen (`bench_idle`)");
  line();
  const q = usable("idle", idle, "idle");
  if (q) {
    line(`The real program on \`${q.platform}\` with the main screen open on a session of each size, each`);
    line("in a process of its own, against the Listen stand-in in the benchmark's process; the pointer");
    line("outside the window, no relay client, the relay server off. *Quiet*: once every record is in the output box and the");
    line(`screen has settled, the process's CPU time (every thread) over ${q.quiet_s} s, and the frames swapped`);
    line(`meanwhile. *Live*: ${group(q.live_lines)} records one every ${q.live_interval_ms} ms, and the frames swapped from the first`);
    line(`until a second after the last was in the box. *After a burst*: ${group(q.burst_lines)} records at once; once they are`);
    line(`in the box and a second has passed, the same as quiet. The X server's own work for each frame is`);
    line("not counted.");
    line();
    line(`| records | quiet: CPU | main thread | frames | live: frames / lines | after a burst: CPU | frames |`);
    line("|---:|---:|---:|---:|---:|---:|---:|");
    const pct = (x) => `${fixed(x, 2)} %`;
    for (const z of q.sizes) {
      line(`| ${group(z.records)} | **${pct(z.quiet?.cpu_percent)}** | ${pct(z.quiet?.main_thread_cpu_percent)} | ${z.quiet?.frames ?? "–"} | ` +
           `**${z.live_frames ?? "–"} / ${q.live_lines}** | **${pct(z.after_burst?.cpu_percent)}** | ${z.after_burst?.frames ?? "–"} |`);
    }
    line();
    const quietName = "Quiet main screen ≤ 1 % of a core (also after a burst of lines)";
    const spans = q.sizes.flatMap((z) => [z.quiet, z.after_burst]);
    if (!spans.length || spans.some((x) => typeof x?.cpu_percent !== "number")) {
      fail("idle", quietName, "a quiet span was not measured");
    } else {
      const worst = Math.max(...spans.map((x) => x.cpu_percent));
      const quietFrames = spans.reduce((n, x) => n + x.frames, 0);
      judge("idle", quietName,
            `${pct(worst)} at most, ${quietFrames} frames (${q.sizes.map((z) => group(z.records)).join(", ")} records)`,
            worst <= 1);
    }
    const frameName = "Lines one by one: at most one frame per line";
    if (!(q.live_lines > 0) || q.sizes.some((z) => typeof z.live_frames !== "number")) {
      fail("idle", frameName, "no lines were sent one by one");
    } else {
      const perLine = Math.max(...q.sizes.map((z) => z.live_frames / q.live_lines));
      judge("idle", frameName, `${fixed(perLine, 2)} frames per line at most`, perLine <= 1);
    }
  }

  // 5. Start-up -----------------------------------------------------------------------------------
  // Each platform's series says when it failed (no display for xcb, a wrong first screen); a step
  // that failed without naming a series fails them all.
  const startup = read("startup.json");
  line("## 5. Start-up (`bench_startup`)");
  line();
  const series = Array.isArray(startup?.startup) ? startup.startup : null;
  const seriesErrors = (series ?? []).filter((x) => x.error).map((x) => `${x.platform} ${x.screen}: ${x.error}`);
  const startupProblem = problem("startup") ?? (series ? null : "no results");
  if (startupProblem && !seriesErrors.length) {
    failStep("startup", startupProblem);
  } else {
    if (startupProblem) {
      failures.push(`startup: ${startupProblem}: ${seriesErrors.join("; ")}`);
      line(`**Failed** (\`startup\`): ${startupProblem}: ${seriesErrors.join("; ")}.`);
      line();
    }
    line("The program's own start-up (`Program`, the token box, the cloud client, the QML) in a process");
    line("of its own, from the moment the parent starts it until the window's first frame has been");
    line("swapped; the login screen with an empty data directory (a first start) and, as on an operator's");
    line("machine, no database emulator (the cloud client set up for the service over TLS); the session");
    line("screen with a token stored in the token box (the user is looked up in the local Auth emulator");
    line("first, the database is the local emulator's). One run of each kind warms the file cache and is");
    line("not counted.");
    line();
    line("| platform | first screen | runs | main() entered | QGuiApplication up | window shown | first frame: median | min | max |");
    line("|---|---|---:|---:|---:|---:|---:|---:|---:|");
    const sec = (x) => (typeof x === "number" ? `${fixed(x, 3)} s` : "–");
    for (const x of series) {
      line(`| ${x.platform} | ${x.screen} | ${x.runs?.length ?? 0} | ${sec(x.main_median_s)} | ${sec(x.app_median_s)} | ${sec(x.shown_median_s)} | **${sec(x.median_s)}** | ${sec(x.min_s)} | ${sec(x.max_s)} |` +
           (x.error ? ` **failed: ${x.error}**` : ""));
    }
    line();
    line("The columns before the first frame are medians of when each step was reached, counted from the");
    line("same start: main() entered (the process made and its shared libraries loaded), the");
    line("QGuiApplication and its platform plugin up, the window shown (the program's start-up done:");
    line("token store, cloud client, QML engine, first screen).");
    line();
    line("*offscreen* renders in software without OpenGL; *xcb* is an X11 window on Xvfb, drawn with");
    line("OpenGL by Mesa's llvmpipe (software GL, Mesa's shader cache on, warmed by the first run).");
    line();
    line("*minimal* is the reference: a minimal Qt Quick Material `ApplicationWindow` of the program's");
    line("size with two text fields and a button (`bench_startup_minimal`, built with the benchmarks,");
    line("linking Qt Quick only), started and timed the same way on the same platform in the same run.");
    line();
    for (const platform of [...new Set(series.map((x) => x.platform))]) {
      const name = `Start-up ≤ 1.2 × a minimal Qt Quick Material window (${platform})`;
      const login = series.find((x) => x.platform === platform && x.screen === "loginView");
      const minimal = series.find((x) => x.platform === platform && x.screen === "minimal");
      const why = [login, minimal].map((x) => (!x ? "not run" : x.error ?? (typeof x.median_s === "number" ? null : "no median")))
        .filter(Boolean);
      if (why.length) {
        fail("startup", name, why.join("; "));
        continue;
      }
      const ratio = login.median_s / minimal.median_s;
      line(`- **${platform}: login screen ${fixed(login.median_s, 3)} s / minimal window ${fixed(minimal.median_s, 3)} s = ${fixed(ratio, 2)} ×** ` +
           `(main() entered ${fixed(login.main_median_s, 3)} s vs ${fixed(minimal.main_median_s, 3)} s; window shown ${fixed(login.shown_median_s, 3)} s vs ${fixed(minimal.shown_median_s, 3)} s).`);
      judge("startup", name, `${fixed(login.median_s, 3)} s / ${fixed(minimal.median_s, 3)} s = ${fixed(ratio, 2)} ×`, ratio <= 1.2);
    }
    line();
    for (const x of series.filter((x) => x.screen === "loginView")) {
      const name = `Start-up to the login screen < 0.5 s (${x.platform})`;
      if (x.error) fail("startup", name, x.error);
      else if (typeof x.median_s !== "number") fail("startup", name, "no median");
      else judge("startup", name, `${fixed(x.median_s, 3)} s`, x.median_s < 0.5);
    }
  }

  // 6. Token box ----------------------------------------------------------------------------------
  const tokenbox = read("tokenbox.json");
  line("## 6. Token box (`bench_tokenbox`, Google Benchmark)");
  line();
  const tokenboxProblem = problem("tokenbox") ?? (tokenbox?.benchmarks ? null : "no results");
  if (tokenboxProblem) {
    failStep("tokenbox", tokenboxProblem);
  } else {
    line("Files of 10,000 frames written with the box's own encoder, tokens of the size the Auth service");
    line("hands out. *replaced*: the token written 10,000 times under one key (a long run of refreshes that");
    line("was never compacted); *distinct*: 10,000 keys, all live; *distinct_plus_one*: the same and one");
    line("more write, so that a compaction copies 10,000 live frames. Wall time (the compaction ends with");
    line("an fsync).");
    line();
    line("| benchmark | wall time | CPU time | iterations | file |");
    line("|---|---:|---:|---:|---:|");
    for (const b of tokenbox.benchmarks) {
      line(`| ${b.name} | ${fixed(b.real_time, 2)} ${b.time_unit} | ${fixed(b.cpu_time, 2)} ${b.time_unit} | ${b.iterations} | ${b.file_bytes ? (b.file_bytes / 1e6).toFixed(1) + " MB" : ""} |`);
    }
    line();
  }

  // Renewals against the fake of the real service ------------------------------------------------
  const renewal = read("renewal.json");
  line("## Documents re-sent per renewal (`bench_renewal`)");
  line();
  const p = usable("renewal", renewal, "per_renewal") && renewal.per_renewal;
  if (p) {
    line(`A quiet session of ${group(renewal.records)} records followed through the in-process fake of the real`);
    line(`Firestore service, which counts every document it sends (the billed reads); each way of getting a`);
    line(`new stream done ${renewal.renewals} times. *afresh* is a listen without a position, as every renewal was before.`);
    line();
    line("| new stream by | documents sent again per renewal |");
    line("|---|---:|");
    line(`| **renew** (the relay's renewal) | ${group(p.renew)} |`);
    line(`| resubscribe (follow again after the stream gave up) | ${group(p.resubscribe)} |`);
    line(`| afresh (no resume token) | ${group(p.afresh)} |`);
    line();
    judge("renewal", "Documents re-sent per renewal of a quiet 10,000-record session = 0",
          `${group(p.renew)} (${group(renewal.records)} records)`, p.renew === 0 && renewal.records >= 10000);
  }

  // The follow stream's own benchmark -------------------------------------------------------------
  const follow = text("follow.txt");
  line("## The follow stream alone (`bench_follow`)");
  line();
  const followProblem = problem("follow") ?? (follow ? null : "no results");
  if (followProblem) {
    failStep("follow", followProblem);
  } else {
    line("The document list of the follow stream, and a session replayed from the Firestore emulator to");
    line("a subscriber (see the program's header for what it does):");
    line();
    line("```");
    line(follow.trimEnd());
    line("```");
    line();
  }

  // Targets ---------------------------------------------------------------------------------------
  const summary = [];
  summary.push("## Targets");
  summary.push("");
  summary.push("A missed target is a finding to fix or to explain; see the notes below the tables. A failed");
  summary.push("one was not measured in this run: the reason says why.");
  summary.push("");
  summary.push("| target | this run | met |");
  summary.push("|---|---|---|");
  for (const [name, { step, verdict }] of targets) {
    const why = verdict ? verdict.why : stepFailed.get(step) ?? "no result";
    if (why !== undefined) {
      summary.push(`| ${name} | – | **failed**: ${why} |`);
      if (!failures.some((f) => f.startsWith(`${step}:`))) failures.push(`${step}: ${name}: ${why}`);
    } else {
      summary.push(`| ${name} | ${verdict.value} | ${verdict.ok ? "yes" : "**no**"} |`);
    }
  }
  summary.push("");
  const notes = text("NOTES.md");
  if (notes) summary.push(notes.trimEnd(), "");

  const machineEnd = out.findIndex((l) => l.startsWith("## 1."));
  out.splice(machineEnd, 0, ...summary);
  return { text: out.join("\n") + "\n", failures };
}

/// Writes the report for `dir` to `output`, keeping the soak's section of the file there (written
/// by scripts/soak.sh, not by this run) as it stands. Returns what failed.
export function writeReport(dir, output) {
  const { text, failures } = report(dir);
  let kept = "";
  if (fs.existsSync(output)) {
    const previous = fs.readFileSync(output, "utf8");
    const at = previous.indexOf("\n## Race-day soak");
    if (at >= 0) kept = "\n" + previous.slice(at + 1);
  }
  fs.writeFileSync(output, text + kept);
  return failures;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const [dir, output] = process.argv.slice(2);
  if (!dir || !output) {
    process.stderr.write("usage: report.mjs RESULTS_DIR OUTPUT_FILE\n");
    process.exit(2);
  }
  const failures = writeReport(dir, output);
  process.stdout.write(`report: wrote ${output}\n`);
  for (const f of failures) process.stderr.write(`report: failed: ${f}\n`);
  process.exit(failures.length ? 1 : 0);
}
