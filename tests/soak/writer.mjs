#!/usr/bin/env node
// The timing service of the soak: writes time records into one session through the official
// Firestore Node client (straight to the emulator named by FIRESTORE_EMULATOR_HOST, with the
// service's admin rights) and reports every write the service acknowledged. Driven by the soak
// program over stdin/stdout; not meant to be run by hand.
//
//   node tests/soak/writer.mjs --collection timing_sessions/UID/session_data_N [--rate 20]
//
// Commands, one per line on stdin:
//   seed N        write N records one after the other, then report {"ev":"seeded"}
//   run           start the live pace: about RATE records a second, in bursts and pauses
//   pause         write nothing new; once every write under way has ended: {"ev":"paused"}
//   resume        go on at the live pace (no catching up on the pause): {"ev":"resumed"}
//   change ID     correct a record's time: {"ev":"changed","id":ID}
//   delete ID     delete a record: {"ev":"deleted","id":ID}
//   stop          as pause, then {"ev":"stopped",...} and exit (also at the end of stdin)
//
// Every acknowledged record is reported as one JSON line
//   {"ev":"ack","id":..,"kind":"line"|"cmd"|"text","bib":..,"sqn":..,"ch":..,"time":..,"t0":ms,"t1":ms}
// where t0 is the wall-clock time the write was issued and t1 the time it was acknowledged.
// A write that failed is reported as {"ev":"fail","sqn":..,"error":..} and counts for nothing.
// Every record carries its own inSqn (1, 2, 3 ...), so each line names its record.

import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

const PROJECT_ID = "demo-mivo";
const UNITS_PER_SECOND = 10_000;
const CONCURRENT_WRITES = 4;
const COMMAND_SHARE = 0.05;   // msgCmd 1: a device message, no line
const TEXT_TIME_SHARE = 0.03; // time as text: no line

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
// The soak has gone (it ended, or failed): nobody is left to tell.
process.stdout.on("error", () => process.exit(0));
const log = (msg) => process.stderr.write(`soak-writer: ${msg}\n`);
const randomInt = (n) => Math.floor(Math.random() * n);

function parseArgs(argv) {
  const opts = { collection: null, rate: 20 };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--collection") opts.collection = argv[++i];
    else if (argv[i] === "--rate") opts.rate = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.collection || !(opts.rate > 0)) throw new Error("--collection PATH [--rate R] wanted");
  return opts;
}

function timeText(units) {
  const two = (n) => String(n).padStart(2, "0");
  const s = Math.floor(units / UNITS_PER_SECOND);
  return `${two(Math.floor(s / 3600) % 24)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

class Writer {
  constructor(records, rate) {
    this.records = records;
    this.period = 1000 / rate;
    this.sqn = 0;
    this.bib = 100;
    this.inFlight = new Set();
    this.acked = 0;
    this.failed = 0;
    this.running = false; // the live pace is on
    this.paused = false;
    this.stopping = false;
    this.wake = null;
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    this.origin = midnight.getTime();
    this.lastTime = 0;
  }

  // The next record: mostly times (msgCmd 0), now and then one that gives no line.
  nextRecord() {
    const inSqn = ++this.sqn;
    this.bib = this.bib >= 999 ? 101 : this.bib + 1;
    let time = Math.round((Date.now() - this.origin) * (UNITS_PER_SECOND / 1000));
    if (time <= this.lastTime) time = this.lastTime + 1;
    this.lastTime = time;
    const chN = [0, 2, 3, 1][randomInt(4)];
    const roll = Math.random();
    if (roll < COMMAND_SHARE)
      return { kind: "cmd", fields: { msgCmd: 1, bib: 0, inSqn, chN, time } };
    if (roll < COMMAND_SHARE + TEXT_TIME_SHARE)
      return { kind: "text", fields: { msgCmd: 0, bib: this.bib, inSqn, chN, time: timeText(time) } };
    return { kind: "line", fields: { msgCmd: 0, bib: this.bib, inSqn, chN, time } };
  }

  // Issues one write; resolves when it has ended either way.
  write() {
    const { kind, fields } = this.nextRecord();
    const t0 = Date.now();
    const done = this.records.add(fields).then(
      (ref) => {
        ++this.acked;
        emit({ ev: "ack", id: ref.id, kind, bib: fields.bib, sqn: fields.inSqn, ch: fields.chN,
               time: typeof fields.time === "number" ? fields.time : null, t0, t1: Date.now() });
      },
      (err) => {
        ++this.failed;
        emit({ ev: "fail", sqn: fields.inSqn, error: String(err.message ?? err) });
      });
    this.inFlight.add(done);
    done.finally(() => this.inFlight.delete(done));
    return done;
  }

  async settle() {
    while (this.inFlight.size > 0) await Promise.allSettled([...this.inFlight]);
  }

  async seed(count) {
    for (let i = 0; i < count; ++i) await this.write();
    emit({ ev: "seeded" });
  }

  // Bursts and pauses at `rate` on average: a pause, then whatever fell due during it, a few
  // writes at a time.
  async pace() {
    let start = Date.now();
    let issued = 0;
    while (!this.stopping) {
      if (this.paused) {
        await new Promise((r) => (this.wake = r));
        start = Date.now();
        issued = 0;
        continue;
      }
      await sleep(300 + Math.random() * 2700);
      const due = Math.floor((Date.now() - start) / this.period);
      while (issued < due && !this.paused && !this.stopping) {
        if (this.inFlight.size >= CONCURRENT_WRITES) await Promise.race([...this.inFlight]);
        else {
          this.write();
          ++issued;
        }
      }
    }
  }

  async pause() {
    this.paused = true;
    await this.settle();
    emit({ ev: "paused" });
  }

  resume() {
    this.paused = false;
    if (this.wake) this.wake();
    this.wake = null;
    emit({ ev: "resumed" });
  }

  async change(id) {
    try {
      await this.records.doc(id).update({ time: ++this.lastTime + UNITS_PER_SECOND, corrected: true });
      emit({ ev: "changed", id });
    } catch (err) {
      emit({ ev: "fail-change", id, error: String(err.message ?? err) });
    }
  }

  async remove(id) {
    try {
      await this.records.doc(id).delete();
      emit({ ev: "deleted", id });
    } catch (err) {
      emit({ ev: "fail-delete", id, error: String(err.message ?? err) });
    }
  }

  async stop() {
    this.stopping = true;
    this.paused = true;
    if (this.wake) this.wake();
    await this.settle();
    emit({ ev: "stopped", acked: this.acked, failed: this.failed, sqn: this.sqn });
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!process.env.FIRESTORE_EMULATOR_HOST) throw new Error("FIRESTORE_EMULATOR_HOST is not set");
  process.env.METADATA_SERVER_DETECTION = "none";
  const { Firestore } = await import("@google-cloud/firestore");
  const db = new Firestore({ projectId: PROJECT_ID });
  const writer = new Writer(db.collection(opts.collection), opts.rate);

  let finished = false;
  const finish = async () => {
    if (finished) return;
    finished = true;
    await writer.stop();
    await db.terminate();
    process.exit(0);
  };
  // Commands run one after the other, except that the live pace runs beside them.
  let queue = Promise.resolve();
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  rl.on("line", (line) => {
    const [verb, arg] = line.trim().split(/\s+/);
    queue = queue.then(async () => {
      if (verb === "seed") await writer.seed(Number(arg));
      else if (verb === "run") {
        if (!writer.running) {
          writer.running = true;
          writer.pace().catch((err) => log(`pace: ${err.stack || err}`));
        }
      } else if (verb === "pause") await writer.pause();
      else if (verb === "resume") writer.resume();
      else if (verb === "change") writer.change(arg);
      else if (verb === "delete") writer.remove(arg);
      else if (verb === "stop") await finish();
      else if (verb) log(`unknown command ${verb}`);
    });
  });
  rl.on("close", () => { queue.then(finish); });
  emit({ ev: "ready" });
}

main().catch((err) => {
  log(err.stack || String(err));
  process.exit(1);
});
