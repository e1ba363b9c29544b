#!/usr/bin/env node
// The timing service, simulated on the local cloud: creates an operator account and writes timing
// records of a small race into one of its sessions the way the web timing service does (through
// the official Firestore Node client, with the service's admin rights). Talks only to the
// emulators named by FIRESTORE_EMULATOR_HOST and FIREBASE_AUTH_EMULATOR_HOST (see
// tools/localcloud.mjs); refuses to run without them.
//
//   node tools/seed-demo.mjs [--session N] [--count N] [--live [PERIOD]] [--email E --password P]
//
// Options:
//   --session N        session number to write into (default 1)
//   --count N          records to write at once, timed over the last minute or so (default 30)
//   --live [PERIOD]    then keep adding one record every PERIOD seconds until interrupted:
//                      a number (2, 0.5) or a range (1-2: a random pause in it each time);
//                      default 1-2
//   --email E, --password P   the operator account, created when missing
//                      (default demo@mivo.test / mivo-demo)
//   --quiet            print nothing but errors
//   --help
//
// The race: riders with bibs from 101 on start on channel 0, pass two intermediates on channels 2
// and 3 and finish on channel 1, a few of them on the course at a time. Each record carries the
// next sequence number (inSqn) and the local time of day in ten-thousandths of a second (time),
// always later than the record before. About one record in twelve is a message of the timing
// device that is not a time (msgCmd 1 or 2, bib 0); the times have msgCmd 0. A run on a session
// that holds records already carries on after them: numbering, times and riders.

import { setTimeout as sleep } from "node:timers/promises";
import fs from "node:fs";
import { fileURLToPath } from "node:url";

const PROJECT_ID = "demo-mivo";
const API_KEY = "demo-api-key";
const UNITS_PER_SECOND = 10_000;
const UNITS_PER_DAY = 24 * 3600 * UNITS_PER_SECOND;

const FIRST_BIB = 101;
const COURSE = [0, 2, 3, 1]; // start, intermediate 1, intermediate 2, finish
const MAX_ON_COURSE = 6;
const DEVICE_MESSAGE_SHARE = 1 / 12;
const DEFAULT_PERIOD = { min: 1, max: 2 };

const log = (msg) => process.stderr.write(`seed-demo: ${msg}\n`);

function usage(code) {
  const lines = fs.readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n").slice(1);
  const end = lines.findIndex((l) => !l.startsWith("//"));
  process.stderr.write(lines.slice(0, end).map((l) => l.replace(/^\/\/ ?/, "")).join("\n") + "\n");
  process.exit(code);
}

/// "2" -> {min: 2, max: 2}, "1-2" -> {min: 1, max: 2}; null when it is no positive period.
function parsePeriod(text) {
  const m = /^(\d+(?:\.\d+)?)(?:-(\d+(?:\.\d+)?))?$/.exec(text);
  if (!m) return null;
  const min = Number(m[1]);
  const max = m[2] === undefined ? min : Number(m[2]);
  return min > 0 && max >= min ? { min, max } : null;
}

function parseArgs(argv) {
  const opts = { session: 1, count: 30, live: null, email: "demo@mivo.test",
                 password: "mivo-demo", quiet: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) { log(`${a} needs a value`); usage(2); }
      return argv[++i];
    };
    const count = () => {
      const n = Number(value());
      if (!Number.isSafeInteger(n) || n < 0) { log(`bad number for ${a}`); usage(2); }
      return n;
    };
    if (a === "--session") opts.session = count();
    else if (a === "--count") opts.count = count();
    else if (a === "--live") {
      opts.live = DEFAULT_PERIOD;
      if (i + 1 < argv.length && !argv[i + 1].startsWith("--")) {
        opts.live = parsePeriod(argv[++i]);
        if (!opts.live) { log(`bad period for --live: ${argv[i]}`); usage(2); }
      }
    } else if (a === "--email") opts.email = value();
    else if (a === "--password") opts.password = value();
    else if (a === "--quiet") opts.quiet = true;
    else if (a === "--help" || a === "-h") usage(0);
    else { log(`unknown argument ${a}`); usage(2); }
  }
  return opts;
}

async function identityToolkit(authHost, method, body) {
  const res = await fetch(
    `http://${authHost}/identitytoolkit.googleapis.com/v1/accounts:${method}?key=${API_KEY}`,
    { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body) });
  const json = await res.json();
  return { ok: res.ok, json };
}

/// Creates the operator account, or signs in when it exists already; gives its localId.
async function ensureAccount(authHost, email, password) {
  const created = await identityToolkit(authHost, "signUp",
                                        { email, password, returnSecureToken: true });
  if (created.ok) return created.json.localId;
  const code = created.json?.error?.message ?? "";
  if (!code.startsWith("EMAIL_EXISTS")) throw new Error(`cannot create ${email}: ${code}`);
  const signedIn = await identityToolkit(authHost, "signInWithPassword",
                                         { email, password, returnSecureToken: true });
  if (!signedIn.ok)
    throw new Error(`${email} exists with another password: ${signedIn.json?.error?.message}`);
  return signedIn.json.localId;
}

const randomBetween = (min, max) => min + Math.random() * (max - min);
const randomInt = (n) => Math.floor(Math.random() * n);

/// Local time of day in ten-thousandths of a second since midnight (10:15:30.1234 -> 369301234).
function timeOfDayUnits(ms) {
  const midnight = new Date(ms);
  midnight.setHours(0, 0, 0, 0);
  return Math.round((ms - midnight.getTime()) * (UNITS_PER_SECOND / 1000)) + randomInt(10);
}

function formatTime(units) {
  const two = (n) => String(n).padStart(2, "0");
  const seconds = Math.floor(units / UNITS_PER_SECOND);
  return `${two(Math.floor(seconds / 3600) % 24)}:${two(Math.floor(seconds / 60) % 60)}:` +
         `${two(seconds % 60)}.${String(units % UNITS_PER_SECOND).padStart(4, "0")}`;
}

/// The race so far and what happens next in it.
class Race {
  constructor() {
    this.sequence = 0;       // inSqn of the last record
    this.lastTime = -1;      // time of the last record
    this.nextBib = FIRST_BIB;
    this.onCourse = new Map(); // bib -> index in COURSE of the last channel passed
  }

  /// Picks the story up from the records a session holds already.
  resume(records) {
    const sorted = records.filter((r) => Number.isSafeInteger(r.inSqn))
                          .sort((a, b) => a.inSqn - b.inSqn);
    for (const r of sorted) {
      this.sequence = Math.max(this.sequence, r.inSqn);
      if (Number.isSafeInteger(r.time)) this.lastTime = Math.max(this.lastTime, r.time);
      if (r.msgCmd !== 0 || !Number.isSafeInteger(r.bib)) continue;
      this.nextBib = Math.max(this.nextBib, r.bib + 1);
      const stage = COURSE.indexOf(r.chN);
      if (stage < 0 || stage === COURSE.length - 1) this.onCourse.delete(r.bib);
      else this.onCourse.set(r.bib, stage);
    }
  }

  /// The next record, happening at wall-clock time `ms` (or just after the last one).
  next(ms) {
    let time = timeOfDayUnits(ms);
    // Never earlier than the record before, and not past the day's end.
    if (time <= this.lastTime) time = Math.min(this.lastTime + 1 + randomInt(50), UNITS_PER_DAY - 1);
    this.lastTime = time;
    const inSqn = ++this.sequence;

    if (Math.random() < DEVICE_MESSAGE_SHARE)
      return { msgCmd: 1 + randomInt(2), bib: 0, inSqn, chN: COURSE[randomInt(COURSE.length)], time };

    const riders = [...this.onCourse.keys()];
    const startOne = riders.length < 2 ||
                     (riders.length < MAX_ON_COURSE && Math.random() < 0.35);
    let bib;
    let stage;
    if (startOne) {
      bib = this.nextBib++;
      stage = 0;
    } else {
      bib = riders[randomInt(riders.length)];
      stage = this.onCourse.get(bib) + 1;
    }
    if (stage === COURSE.length - 1) this.onCourse.delete(bib);
    else this.onCourse.set(bib, stage);
    return { msgCmd: 0, bib, inSqn, chN: COURSE[stage], time };
  }
}

function describe(r) {
  const what = r.msgCmd === 0 ? `bib ${r.bib} channel ${r.chN}`
                              : `msgCmd ${r.msgCmd} (a device message, not a time)`;
  return `sqn ${r.inSqn} ${formatTime(r.time)} ${what}`;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const firestoreHost = process.env.FIRESTORE_EMULATOR_HOST;
  const authHost = process.env.FIREBASE_AUTH_EMULATOR_HOST;
  if (!firestoreHost || !authHost) {
    log("FIRESTORE_EMULATOR_HOST and FIREBASE_AUTH_EMULATOR_HOST must name the local cloud " +
        "(run me under: node tools/localcloud.mjs -- node tools/seed-demo.mjs)");
    process.exit(2);
  }
  // Never probe for a cloud metadata server; the emulator needs no credentials.
  process.env.METADATA_SERVER_DETECTION = "none";
  const { Firestore } = await import("@google-cloud/firestore");

  const uid = await ensureAccount(authHost, opts.email, opts.password);
  const say = (text) => { if (!opts.quiet) process.stdout.write(text); };
  say(`Demo operator: e-mail ${opts.email}  password ${opts.password}\n`);

  const db = new Firestore({ projectId: PROJECT_ID });
  const collectionPath = `timing_sessions/${uid}/session_data_${opts.session}`;
  const records = db.collection(collectionPath);

  const race = new Race();
  race.resume((await records.get()).docs.map((doc) => doc.data()));

  // The batch happened over the last moments, at the live pace (or the default one), ending now.
  const pace = opts.live ?? DEFAULT_PERIOD;
  const moments = [Date.now()];
  for (let i = 1; i < opts.count; ++i)
    moments.unshift(moments[0] - randomBetween(pace.min, pace.max) * 1000);
  for (const ms of opts.count > 0 ? moments : []) await records.add(race.next(ms));
  say(`Session ${opts.session}: ${opts.count} records written to ${collectionPath}\n`);

  if (opts.live) {
    const stop = new AbortController();
    const onSignal = () => {
      stop.abort();
      // A write to an emulator that is going away may retry for long; do not wait for it.
      setTimeout(() => process.exit(0), 3_000).unref();
    };
    process.once("SIGINT", onSignal);
    process.once("SIGTERM", onSignal);
    const { min, max } = opts.live;
    say(`Adding a record to session ${opts.session} every ${min === max ? min : `${min} to ${max}`}` +
        " s until interrupted\n");
    while (!stop.signal.aborted) {
      try {
        await sleep(randomBetween(min, max) * 1000, undefined, { signal: stop.signal });
      } catch {
        break;
      }
      try {
        const r = race.next(Date.now());
        await records.add(r);
        say(`+ ${describe(r)}\n`);
      } catch (err) {
        log(`could not add a record: ${err.message}`);
        break;
      }
    }
  }
  await db.terminate();
}

main().catch((err) => {
  log(err.message);
  process.exit(1);
});
