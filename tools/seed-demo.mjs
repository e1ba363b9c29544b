#!/usr/bin/env node
// Demo data for the local cloud: an operator account and a few timing records in one session,
// written the way the web timing service writes them (through the official Firestore Node client,
// with admin rights). Talks only to the emulators named by FIRESTORE_EMULATOR_HOST and
// FIREBASE_AUTH_EMULATOR_HOST (see tools/localcloud.mjs); refuses to run without them.
//
//   node tools/seed-demo.mjs [--session N] [--count N] [--live [SECONDS]]
//
// Options:
//   --session N        session number to write into (default 1)
//   --count N          records to write at once (default 5)
//   --live [SECONDS]   then keep adding one record every SECONDS (default 5) until interrupted
//   --email E, --password P   the operator account (default demo@mivo.test / mivo-demo)
//   --quiet            print only the records added live
//   --help

import { setTimeout as sleep } from "node:timers/promises";
import fs from "node:fs";
import { fileURLToPath } from "node:url";

const PROJECT_ID = "demo-mivo";
const API_KEY = "demo-api-key";
const UNITS_PER_SECOND = 10_000;

const log = (msg) => process.stderr.write(`seed-demo: ${msg}\n`);

function usage(code) {
  const lines = fs.readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n").slice(1);
  const end = lines.findIndex((l) => !l.startsWith("//"));
  process.stderr.write(lines.slice(0, end).map((l) => l.replace(/^\/\/ ?/, "")).join("\n") + "\n");
  process.exit(code);
}

function parseArgs(argv) {
  const opts = { session: 1, count: 5, live: 0, email: "demo@mivo.test", password: "mivo-demo",
                 quiet: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) { log(`${a} needs a value`); usage(2); }
      return argv[++i];
    };
    const count = (min) => {
      const n = Number(value());
      if (!Number.isSafeInteger(n) || n < min) { log(`bad number for ${a}`); usage(2); }
      return n;
    };
    if (a === "--session") opts.session = count(0);
    else if (a === "--count") opts.count = count(0);
    else if (a === "--live") {
      opts.live = 5;
      if (i + 1 < argv.length && /^\d+(\.\d+)?$/.test(argv[i + 1])) opts.live = Number(argv[++i]);
      if (!(opts.live > 0)) { log("--live needs a positive period"); usage(2); }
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

/// Local time of day in ten-thousandths of a second since midnight (10:15:30.1234 -> 369301234).
function timeOfDayUnits(date) {
  const midnight = new Date(date);
  midnight.setHours(0, 0, 0, 0);
  return (date.getTime() - midnight.getTime()) * (UNITS_PER_SECOND / 1000) +
         Math.floor(Math.random() * 10);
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

  // Carry on numbering after whatever the session holds already.
  let sequence = 0;
  for (const doc of (await records.get()).docs) {
    const n = doc.get("inSqn");
    if (Number.isSafeInteger(n) && n > sequence) sequence = n;
  }

  const add = async (when) => {
    sequence += 1;
    const record = { msgCmd: 0, bib: 100 + ((sequence * 7) % 90), inSqn: sequence,
                     chN: sequence % 2, time: timeOfDayUnits(when) };
    await records.add(record);
    return record;
  };

  const now = Date.now();
  for (let i = opts.count - 1; i >= 0; --i) await add(new Date(now - i * 3_170));
  say(`Session ${opts.session}: ${opts.count} records written to ${collectionPath}\n`);

  if (opts.live > 0) {
    const stop = new AbortController();
    const onSignal = () => {
      stop.abort();
      // A write to an emulator that is going away may retry for long; do not wait for it.
      setTimeout(() => process.exit(0), 3_000).unref();
    };
    process.once("SIGINT", onSignal);
    process.once("SIGTERM", onSignal);
    say(`Adding a record to session ${opts.session} every ${opts.live} s until interrupted\n`);
    while (!stop.signal.aborted) {
      try {
        await sleep(opts.live * 1000, undefined, { signal: stop.signal });
      } catch {
        break;
      }
      try {
        const r = await add(new Date());
        process.stdout.write(`+ bib ${r.bib} sqn ${r.inSqn} channel ${r.chN} time ${r.time}\n`);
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
