#!/usr/bin/env node
// The peer of the end-to-end benchmark: the official Node Firestore client following the same
// collection with onSnapshot. Prints READY once the first snapshot (the collection as it is) has
// come, then, for every document added later,
//   SEEN <inSqn> <callback time, ns>
// on the steady clock (process.hrtime, CLOCK_MONOTONIC), and ends after COUNT of them.
//
//   node bench/e2e/peer.mjs COLLECTION COUNT
const [collection, countText] = process.argv.slice(2);
const count = Number(countText);
if (!collection || !(count > 0) || !process.env.FIRESTORE_EMULATOR_HOST) {
  process.stderr.write("usage: peer.mjs COLLECTION COUNT (with FIRESTORE_EMULATOR_HOST set)\n");
  process.exit(2);
}
process.env.METADATA_SERVER_DETECTION = "none";
const { Firestore } = await import("@google-cloud/firestore");
const db = new Firestore({ projectId: "demo-mivo" });

let first = true;
let seen = 0;
const lines = [];
const unsubscribe = db.collection(collection).onSnapshot((snapshot) => {
  const at = process.hrtime.bigint();
  if (first) {
    first = false;
    process.stdout.write("READY\n");
    return;
  }
  for (const change of snapshot.docChanges()) {
    if (change.type !== "added") continue;
    lines.push(`SEEN ${change.doc.get("inSqn")} ${at}`);
    ++seen;
  }
  if (seen >= count) {
    unsubscribe();
    process.stdout.write(lines.join("\n") + "\nDONE\n");
    db.terminate().then(() => process.exit(0));
  }
}, (error) => {
  process.stderr.write(`peer: ${error.message}\n`);
  process.exit(1);
});
