#!/usr/bin/env node
// The writer of the end-to-end benchmark: adds COUNT timing records to a collection of the local
// Firestore emulator through the official Node client, the way the web timing service writes
// them: one at a time, each INTERVAL ms after the commit of the one before has returned (so the
// emulator is never behind and the figure is latency, not a queue).
// After a warm-up write to WARMUP_COLLECTION it prints, per record,
//   WROTE <inSqn> <commit started, ns> <commit acknowledged, ns>
// on the steady clock (process.hrtime, CLOCK_MONOTONIC), and DONE at the end.
//
//   node bench/e2e/writer.mjs COLLECTION WARMUP_COLLECTION COUNT INTERVAL_MS
import { setTimeout as sleep } from "node:timers/promises";

const [collection, warmup, countText, intervalText] = process.argv.slice(2);
const count = Number(countText);
const interval = Number(intervalText);
if (!collection || !warmup || !(count > 0) || !(interval > 0) || !process.env.FIRESTORE_EMULATOR_HOST) {
  process.stderr.write("usage: writer.mjs COLLECTION WARMUP_COLLECTION COUNT INTERVAL_MS " +
                       "(with FIRESTORE_EMULATOR_HOST set)\n");
  process.exit(2);
}
process.env.METADATA_SERVER_DETECTION = "none";
const { Firestore } = await import("@google-cloud/firestore");
const db = new Firestore({ projectId: "demo-mivo" });

const record = (n) => ({ msgCmd: 0, bib: 100 + (n % 900), inSqn: n, chN: 1, time: 360000000 + n });
await db.collection(warmup).add(record(0));

const results = [];
for (let n = 1; n <= count; ++n) {
  const started = process.hrtime.bigint();
  await db.collection(collection).add(record(n));
  results.push(`WROTE ${n} ${started} ${process.hrtime.bigint()}`);
  await sleep(interval);
}
process.stdout.write(results.join("\n") + "\nDONE\n");
await db.terminate();
