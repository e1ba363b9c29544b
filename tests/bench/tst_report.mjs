// bench/report.mjs must give every target its row in every run, and fail the run when a step
// failed, whatever the step left behind. Fixture results, no benchmark is run.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

const reportScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../bench/report.mjs");
const { report, writeReport, TARGETS } = await import(reportScript);

const latency = { p50_us: 10, p99_us: 20 };
const rate = (records_per_s) => ({ records_per_s, latency });
const ms = (p50_ms, p99_ms) => ({ p50_ms, p99_ms, max_ms: p99_ms });
const scaleRuns = (records, seconds) =>
  [1, 2, 3].map(() => ({ records, complete: true, seconds, cpu_seconds: seconds, longest_stall_ms: 10,
    held_kb: records / 4, memory_kb: records * 4 }));
const size = (records, seconds) =>
  ({ records, seconds, memory_kb: records * 4, peak_kb: records * 5, longest_stall_ms: 10,
     resubscription_stall_ms: 12, deletion_stall_ms: 11, runs: scaleRuns(records, seconds) });
const quietSpan = (cpu_percent) =>
  ({ seconds: 10, cpu_percent, main_thread_cpu_percent: cpu_percent / 10, frames: 0, frames_per_s: 0 });
const loginRun = (platform, median_s, screen = "loginView") =>
  ({ platform, screen, runs: [median_s], median_s, min_s: median_s, max_s: median_s });

// What a run in which everything worked leaves behind (the relay misses its target).
function passingRun() {
  return {
    "steps.json": ["tokenbox", "relay", "scale", "deletions", "e2e", "startup", "outputbox", "idle", "renewal", "follow"]
      .map((name) => ({ name, code: 0, seconds: 1 })),
    "machine.json": { date: "today", cpu: "test", nproc: 2 },
    "relay.json": { relay: {
      records: 1000, live_records: 10, cost_ratio: 4.5, added_latency: latency,
      baseline: rate(200000), relay: { ...rate(40000), first_record_sent_s: 0.01, all_records_sent_s: 0.2, first_line: "TN" },
    } },
    "e2e.json": { e2e: {
      records: 10, interval_ms: 20, relay: ms(10, 30), node_onsnapshot: ms(20, 50),
      relay_from_ack: ms(1, 2), node_onsnapshot_from_ack: ms(1, 2),
    } },
    "scale.json": { scale: {
      sizes: [size(1000, 0.1), size(10000, 1), size(100000, 9), size(1000000, 90)],
      growth: [{ from: 1000, to: 10000, time: 10, memory: 10 }, { from: 10000, to: 100000, time: 9, memory: 10 },
               { from: 100000, to: 1000000, time: 10, memory: 10 }],
    } },
    "deletions.json": { deletions: { records: 50000, seconds: 0.5, longest_stall_ms: 40, changes: 10, complete: true } },
    "renewal.json": { records: 10000, renewals: 5, per_renewal: { renew: 0, resubscribe: 0, afresh: 10000 } },
    "outputbox.json": { outputbox: {
      platform: "offscreen", batch: 100, lines: 1000, lines_reached: 1000, budget_s: 200, timed_lines: 100,
      last_timed_lines: 100, ratio_put: 1.1, ratio_frame: 1.2,
      first: { put_mean_us: 1, put_p99_us: 2, frame_mean_us: 3, frame_p99_us: 4 },
      last: { put_mean_us: 1, put_p99_us: 2, frame_mean_us: 3, frame_p99_us: 4 },
    } },
    "idle.json": { idle: {
      platform: "xcb", quiet_s: 10, live_lines: 20, live_interval_ms: 100, burst_lines: 1000,
      sizes: [0, 2000, 100000].map((records) => ({ records, quiet: quietSpan(0.03), live_frames: 20,
                                                    after_burst: quietSpan(0.05) })),
    } },
    "startup.json": { startup: [loginRun("xcb", 0.45), loginRun("xcb", 0.4, "minimal"),
                                loginRun("offscreen", 0.15), loginRun("offscreen", 0.14, "minimal")] },
    "tokenbox.json": { benchmarks: [{ name: "replaced", real_time: 1, cpu_time: 1, time_unit: "ms", iterations: 3 }] },
    "follow.txt": "follow: 1 ms\n",
  };
}

function withRun(files, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mivo-report-"));
  try {
    for (const [name, content] of Object.entries(files)) {
      if (content === undefined) continue;
      fs.writeFileSync(path.join(dir, name), typeof content === "string" ? content : JSON.stringify(content));
    }
    return body(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The Targets table's rows: target name -> its "met" cell.
function targetRows(text) {
  const table = text.slice(text.indexOf("## Targets"), text.indexOf("## 1."));
  const rows = new Map();
  for (const line of table.split("\n")) {
    const cells = line.split("|").map((c) => c.trim());
    if (cells.length === 5 && cells[1] !== "target" && !cells[1].startsWith("---")) {
      assert.ok(!rows.has(cells[1]), `one row for ${cells[1]}`);
      rows.set(cells[1], cells[3]);
    }
  }
  for (const [, name] of TARGETS) assert.ok(rows.has(name), `a row for ${name}`);
  return rows;
}

const xcb = "Start-up to the login screen < 0.5 s (xcb)";
const offscreen = "Start-up to the login screen < 0.5 s (offscreen)";
const relayCost = "Relay cost ≤ 3 × loopback per line";
const growthLow = "Growth 10,000/1,000 < 12 (time, memory)";
const growthHigh = "Growth 100,000/10,000 < 12 (time, memory)";
const growthMillion = "Growth 1,000,000/100,000 < 12 (time, memory)";
const xcbRatio = "Start-up ≤ 1.2 × a minimal Qt Quick Material window (xcb)";
const e2eP50 = "End-to-end p50 ≤ Node onSnapshot's";
const idleQuiet = "Quiet main screen ≤ 1 % of a core (also after a burst of lines)";
const idleFrames = "Lines one by one: at most one frame per line";

test("a run that worked: every target met or missed, nothing failed", () => {
  withRun(passingRun(), (dir) => {
    const { text, failures } = report(dir);
    const rows = targetRows(text);
    assert.deepEqual(failures, []);
    assert.equal(rows.get(relayCost), "**no**");
    for (const [name, met] of rows) if (name !== relayCost) assert.equal(met, "yes", name);
  });
});

test("the quiet screen's rows judge every span and every size", () => {
  const run = passingRun();
  const sizes = run["idle.json"].idle.sizes;
  sizes[1].after_burst = { ...quietSpan(50), frames: 600 }; // still drawing after the burst
  sizes[2].live_frames = 160;
  withRun(run, (dir) => {
    const { text, failures } = report(dir);
    const rows = targetRows(text);
    assert.deepEqual(failures, []);
    assert.equal(rows.get(idleQuiet), "**no**");
    assert.equal(rows.get(idleFrames), "**no**");
    assert.match(text, /\| 50\.00 % at most, 600 frames/);
  });
});

// Each case: what is changed in the passing run, the rows that must say failed (with a word of
// the reason), the rows that must still be judged.
const cases = [
  ["no display: the xcb row fails, the offscreen one stands", (run) => {
    run["startup.json"].startup[0] = { platform: "xcb", screen: "loginView", runs: [], error: "no display" };
    run["steps.json"].find((s) => s.name === "startup").code = 1;
  }, { [xcb]: "no display", [xcbRatio]: "no display" }, [offscreen]],
  ["a step that exited non-zero with results that look whole", (run) => {
    run["steps.json"].find((s) => s.name === "e2e").code = 1;
  }, { [e2eP50]: "exit code 1", "End-to-end p99 ≤ Node onSnapshot's": "exit code 1" }, [relayCost]],
  ["a step whose results name errors", (run) => {
    run["relay.json"].relay.errors = ["relay: incomplete"];
    run["steps.json"].find((s) => s.name === "relay").code = 1;
  }, { [relayCost]: "relay: incomplete" }, [e2eP50]],
  ["a size with a failed run has no median: the growths that need it fail", (run) => {
    const sizes = run["scale.json"].scale.sizes;
    sizes[2] = { records: 100000, error: "run 2 of 3 exited with code 1", runs: scaleRuns(100000, 9).slice(0, 1) };
    run["scale.json"].scale.growth.pop();
    run["steps.json"].find((s) => s.name === "scale").code = 1;
  }, { [growthHigh]: "run 2 of 3", [growthMillion]: "run 2 of 3" }, [growthLow]],
  ["a step that did not run and left nothing", (run) => {
    run["steps.json"] = run["steps.json"].filter((s) => s.name !== "outputbox");
    delete run["outputbox.json"];
  }, { "Output box: last thousand ≤ 2 × first thousand": "not run" }, [relayCost]],
  ["a step that could not be built", (run) => {
    Object.assign(run["steps.json"].find((s) => s.name === "startup"), { code: 127, reason: "not built" });
    delete run["startup.json"];
  }, { [xcb]: "not built", [offscreen]: "not built" }, [relayCost]],
  ["a step that exited 0 but wrote no results", (run) => {
    delete run["scale.json"];
  }, { [growthLow]: "no results", [growthHigh]: "no results" }, [relayCost]],
  ["the quiet screen without a display: both of its rows fail, the others stand", (run) => {
    const idle = run["idle.json"].idle;
    idle.sizes = idle.sizes.map(({ records }) => ({ records, error: "no display" }));
    idle.errors = idle.sizes.map((z) => `${z.records} records: no display`);
    run["steps.json"].find((s) => s.name === "idle").code = 1;
  }, { [idleQuiet]: "no display", [idleFrames]: "no display" }, [offscreen, relayCost]],
  ["a step without targets that failed still fails the run", (run) => {
    run["steps.json"].find((s) => s.name === "follow").code = 2;
  }, {}, [relayCost, xcb]],
];

for (const [name, change, failedRows, judgedRows] of cases) {
  test(name, () => {
    const run = passingRun();
    change(run);
    withRun(run, (dir) => {
      const { text, failures } = report(dir);
      const rows = targetRows(text);
      assert.notDeepEqual(failures, [], "the run fails");
      for (const [row, why] of Object.entries(failedRows)) {
        assert.match(rows.get(row), /^\*\*failed\*\*: /, row);
        assert.ok(rows.get(row).includes(why), `${row}: ${rows.get(row)} names "${why}"`);
      }
      for (const row of judgedRows) assert.match(rows.get(row), /^(yes|\*\*no\*\*)$/, row);
    });
  });
}

test("the script writes the report, keeps the soak's section and exits non-zero on a failure", () => {
  const run = passingRun();
  run["steps.json"].find((s) => s.name === "e2e").code = 1;
  withRun(run, (dir) => {
    const output = path.join(dir, "RESULTS.md");
    const soak = "## Race-day soak (`tests/soak`)\n\n<!-- soak:begin -->\nkept as it is\n<!-- soak:end -->\n";
    fs.writeFileSync(output, "# old report\n\n" + soak);
    const result = spawnSync(process.execPath, [reportScript, dir, output], { encoding: "utf8" });
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, /failed: e2e: exit code 1/);
    const written = fs.readFileSync(output, "utf8");
    assert.ok(written.endsWith("\n" + soak), "the soak's section is kept");
    assert.ok(!written.includes("# old report"));
    targetRows(written);

    run["steps.json"].find((s) => s.name === "e2e").code = 0;
    fs.writeFileSync(path.join(dir, "steps.json"), JSON.stringify(run["steps.json"]));
    assert.deepEqual(writeReport(dir, output), []);
    assert.ok(fs.readFileSync(output, "utf8").endsWith("\n" + soak));
  });
});
