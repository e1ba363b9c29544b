#!/usr/bin/env node
// The local cloud: Google's Cloud Firestore emulator (with the project's security rules) and the
// Firebase Auth emulator, both bound to 127.0.0.1 on free ports (or the given ones).
//
//   node tools/localcloud.mjs [options]                 stay up until SIGINT/SIGTERM or stdin ends
//   node tools/localcloud.mjs [options] -- CMD ARGS...  run CMD against it, then stop; exit with CMD's code
//
// Once both emulators answer, prints on stdout
//   FIRESTORE_EMULATOR_HOST=127.0.0.1:P
//   FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:Q
//   READY
// and, in command mode, runs CMD with those two variables set.
//
// Without a command, stdin also takes control lines (used by the test fixture to cause faults):
//   stop-firestore   -> "FIRESTORE STOPPED"
//   start-firestore  -> "FIRESTORE READY" or "FIRESTORE FAILED <reason>" (same port as before)
// Its end (EOF) stops everything, so a test program that dies never leaves emulators behind.
//
// Options:
//   --firestore-port N   port of the Firestore emulator (default: a free one)
//   --auth-port N        port of the Auth emulator (default: a free one)
//   --rules FILE         Firestore security rules (default: firestore.rules of this repository)
//   --verbose            copy the emulators' own output to stderr
//   --help

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const FIRESTORE_EMULATOR =
  "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud_firestore_emulator";
const FIREBASE_CLI = path.join(REPO, "node_modules/firebase-tools/lib/bin/firebase.js");
const PROJECT_ID = "demo-mivo";
const HOST = "127.0.0.1";
const START_TIMEOUT_MS = 90_000;
const STOP_TIMEOUT_MS = 15_000;

const log = (msg) => process.stderr.write(`localcloud: ${msg}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function usage(code) {
  const text = fs.readFileSync(fileURLToPath(import.meta.url), "utf8");
  const lines = text.split("\n").slice(1);
  const end = lines.findIndex((l) => !l.startsWith("//"));
  process.stderr.write(lines.slice(0, end).map((l) => l.replace(/^\/\/ ?/, "")).join("\n") + "\n");
  process.exit(code);
}

function parseArgs(argv) {
  const opts = { firestorePort: 0, authPort: 0, rules: path.join(REPO, "firestore.rules"),
                 verbose: false, command: null };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) { log(`${a} needs a value`); usage(2); }
      return argv[++i];
    };
    const port = () => {
      const n = Number(value());
      if (!Number.isInteger(n) || n < 1 || n > 65535) { log(`bad port for ${a}`); usage(2); }
      return n;
    };
    if (a === "--") { opts.command = argv.slice(i + 1); break; }
    else if (a === "--firestore-port") opts.firestorePort = port();
    else if (a === "--auth-port") opts.authPort = port();
    else if (a === "--rules") opts.rules = path.resolve(value());
    else if (a === "--verbose") opts.verbose = true;
    else if (a === "--help" || a === "-h") usage(0);
    else { log(`unknown argument ${a}`); usage(2); }
  }
  if (opts.command && opts.command.length === 0) { log("nothing to run after --"); usage(2); }
  return opts;
}

function checkPrerequisites(opts) {
  const problems = [];
  if (!fs.existsSync(FIRESTORE_EMULATOR))
    problems.push(`the Cloud Firestore emulator is missing at ${FIRESTORE_EMULATOR} ` +
                  "(Debian package google-cloud-cli-firestore-emulator, preinstalled on this kind of machine)");
  if (spawnSync("java", ["-version"], { stdio: "ignore" }).error)
    problems.push("Java is missing; the Firestore emulator needs Java 17 or later");
  if (!fs.existsSync(FIREBASE_CLI))
    problems.push(`firebase-tools is missing at ${FIREBASE_CLI}; run scripts/setup.sh`);
  if (!fs.existsSync(opts.rules)) problems.push(`no rules file at ${opts.rules}`);
  if (problems.length) {
    for (const p of problems) log(p);
    process.exit(1);
  }
}

/// Free loopback ports, distinct from each other (all held open until every one is known).
async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; ++i) {
      const s = net.createServer();
      await new Promise((resolve, reject) => {
        s.once("error", reject);
        s.listen(0, HOST, resolve);
      });
      servers.push(s);
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  }
}

/// One emulator process, started in a process group of its own so that stopping it reaches
/// every child it started (the Firestore wrapper starts java), and so that a Ctrl-C in the
/// terminal reaches only this tool, which then stops everything in order.
class Emulator {
  constructor(name, logFile, verbose) {
    this.name = name;
    this.logFile = logFile;
    this.verbose = verbose;
    this.child = null;
    this.exited = null; // promise of {code, signal}
  }

  start(cmd, args, options) {
    const out = this.verbose ? 2 : fs.openSync(this.logFile, "a");
    this.child = spawn(cmd, args, { ...options, detached: true, stdio: ["ignore", out, out] });
    if (!this.verbose) fs.closeSync(out);
    this.exited = new Promise((resolve) => {
      this.child.once("exit", (code, signal) => resolve({ code, signal }));
      this.child.once("error", (err) => resolve({ code: null, signal: null, error: err }));
    });
    this.exited.then(() => { this.done = true; });
    this.done = false;
  }

  get running() { return this.child !== null && this.groupAlive(); }

  groupAlive() {
    if (!this.child || this.child.pid === undefined) return false;
    try { process.kill(-this.child.pid, 0); return true; } catch { return false; }
  }

  signalGroup(signal) {
    if (!this.child || this.child.pid === undefined) return;
    try { process.kill(-this.child.pid, signal); } catch { /* already gone */ }
  }

  signalLeader(signal) {
    if (!this.child || this.done) return;
    try { process.kill(this.child.pid, signal); } catch { /* already gone */ }
  }

  async waitGroupGone(ms) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      if (this.done && !this.groupAlive()) return true;
      await sleep(50);
    }
    return !this.groupAlive();
  }

  /// Stops the whole group: `signal` first (to the leader only when `leaderOnly`), then SIGKILL.
  async stop(signal, leaderOnly) {
    if (!this.child) return;
    if (this.groupAlive() || !this.done) {
      if (leaderOnly && !this.done) this.signalLeader(signal);
      else this.signalGroup(signal);
      if (!(await this.waitGroupGone(STOP_TIMEOUT_MS))) {
        log(`${this.name} did not stop in time; killing it`);
        this.signalGroup("SIGKILL");
        await this.waitGroupGone(5_000);
      }
      // The leader exited on the signal but left children behind: they go too.
      if (this.groupAlive()) {
        this.signalGroup("SIGKILL");
        await this.waitGroupGone(5_000);
      }
    }
    this.child = null;
  }

  /// Kills the group without waiting; for the process's last moments.
  killNow() {
    if (this.child) this.signalGroup("SIGKILL");
  }

  tail(lines = 30) {
    try {
      return fs.readFileSync(this.logFile, "utf8").split("\n").slice(-lines).join("\n");
    } catch {
      return "";
    }
  }
}

async function waitUntilAnswers(emulator, url, accept) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (emulator.done) {
      const { code, signal, error } = await emulator.exited;
      throw new Error(`${emulator.name} ended before it was ready (` +
                      (error ? error.message : `exit code ${code}, signal ${signal}`) + ")");
    }
    try {
      const res = await fetch(url, { signal: AbortSignal.timeout(2_000) });
      const body = await res.text();
      if (res.ok && accept(body)) return;
    } catch { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error(`${emulator.name} did not answer at ${url} within ${START_TIMEOUT_MS / 1000} s`);
}

class LocalCloud {
  constructor(opts) {
    this.opts = opts;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "mivo-localcloud-"));
    this.firestore = new Emulator("Firestore emulator", path.join(this.dir, "firestore.log"),
                                  opts.verbose);
    this.auth = new Emulator("Auth emulator", path.join(this.dir, "auth.log"), opts.verbose);
  }

  async pickPorts() {
    const [fsPort, authPort, hubPort, loggingPort] = await freePorts(4);
    this.firestorePort = this.opts.firestorePort || fsPort;
    this.authPort = this.opts.authPort || authPort;
    const taken = new Set([this.firestorePort, this.authPort]);
    const spare = [fsPort, authPort, hubPort, loggingPort].filter((p) => !taken.has(p));
    [this.hubPort, this.loggingPort] = spare;
  }

  async startFirestore() {
    if (this.closing) throw new Error("stopping");
    this.firestore.start(FIRESTORE_EMULATOR,
                         ["start", `--host=${HOST}`, `--port=${this.firestorePort}`,
                          `--rules=${this.opts.rules}`],
                         { cwd: this.dir });
    await waitUntilAnswers(this.firestore, `http://${HOST}:${this.firestorePort}/`, () => true);
  }

  async stopFirestore() { await this.firestore.stop("SIGTERM", false); }

  async startAuth() {
    const config = {
      emulators: {
        auth: { host: HOST, port: this.authPort },
        hub: { host: HOST, port: this.hubPort },
        logging: { host: HOST, port: this.loggingPort },
        ui: { enabled: false },
      },
    };
    fs.writeFileSync(path.join(this.dir, "firebase.json"), JSON.stringify(config, null, 2));
    if (this.closing) throw new Error("stopping");
    this.auth.start(process.execPath,
                    [FIREBASE_CLI, "emulators:start", "--only", "auth", "--project", PROJECT_ID],
                    { cwd: this.dir,
                      env: { ...process.env, NO_UPDATE_NOTIFIER: "1", CI: "1",
                             FIREBASE_CLI_DISABLE_UPDATE_CHECK: "true" } });
    await waitUntilAnswers(this.auth, `http://${HOST}:${this.authPort}/`, (body) => {
      try { return JSON.parse(body).authEmulator?.ready === true; } catch { return false; }
    });
  }

  async start() {
    await this.pickPorts();
    await Promise.all([this.startFirestore(), this.startAuth()]);
  }

  get env() {
    return {
      FIRESTORE_EMULATOR_HOST: `${HOST}:${this.firestorePort}`,
      FIREBASE_AUTH_EMULATOR_HOST: `${HOST}:${this.authPort}`,
    };
  }

  async stop() {
    this.closing = true; // nothing starts any more, also not a start-up still under way
    // firebase-tools shuts its emulators down on SIGINT; the Firestore wrapper and its java
    // child take SIGTERM to the whole group.
    await Promise.all([this.auth.stop("SIGINT", true), this.firestore.stop("SIGTERM", false)]);
  }

  killNow() {
    this.auth.killNow();
    this.firestore.killNow();
  }

  printTails() {
    for (const e of [this.firestore, this.auth]) {
      const t = e.tail();
      if (t.trim()) process.stderr.write(`--- last lines of the ${e.name}'s output ---\n${t}\n`);
    }
  }

  removeDir() {
    try { fs.rmSync(this.dir, { recursive: true, force: true }); } catch { /* best effort */ }
  }
}

const SIGNAL_NUMBERS = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  checkPrerequisites(opts);
  const cloud = new LocalCloud(opts);

  let command = null;
  let shuttingDown = false;
  let finalCode = 0;

  const shutdown = async (code) => {
    if (shuttingDown) return;
    shuttingDown = true;
    finalCode = code;
    if (command && command.exitCode === null && command.signalCode === null) {
      // A Ctrl-C in the terminal reached the command already; give it a moment, then ask.
      const gone = new Promise((r) => command.once("exit", r));
      const waited = await Promise.race([gone.then(() => true), sleep(2_000).then(() => false)]);
      if (!waited) {
        try { command.kill("SIGTERM"); } catch { /* gone */ }
        if (!(await Promise.race([gone.then(() => true), sleep(10_000).then(() => false)]))) {
          try { command.kill("SIGKILL"); } catch { /* gone */ }
          await gone;
        }
      }
    }
    await cloud.stop();
    cloud.removeDir();
    process.exit(finalCode);
  };

  for (const sig of Object.keys(SIGNAL_NUMBERS)) {
    process.on(sig, () => {
      if (shuttingDown) {
        // Asked twice: no more waiting.
        cloud.killNow();
        if (command) try { command.kill("SIGKILL"); } catch { /* gone */ }
        cloud.removeDir();
        process.exit(128 + SIGNAL_NUMBERS[sig]);
      }
      log(`${sig}: stopping`);
      shutdown(128 + SIGNAL_NUMBERS[sig]);
    });
  }
  // Last resort (an unexpected error): never leave an emulator behind.
  process.on("exit", () => cloud.killNow());
  process.on("uncaughtException", (err) => {
    log(`error: ${err.stack || err}`);
    cloud.killNow();
    cloud.removeDir();
    process.exit(1);
  });

  try {
    await cloud.start();
  } catch (err) {
    if (shuttingDown) return;
    log(`could not start the local cloud: ${err.message}`);
    cloud.printTails();
    await shutdown(1);
    return;
  }
  if (shuttingDown) return;

  const env = cloud.env;
  for (const [k, v] of Object.entries(env)) process.stdout.write(`${k}=${v}\n`);
  process.stdout.write("READY\n");

  if (opts.command) {
    const [cmd, ...args] = opts.command;
    command = spawn(cmd, args, { stdio: "inherit", env: { ...process.env, ...env } });
    command.once("error", (err) => {
      log(`cannot run ${cmd}: ${err.message}`);
      shutdown(127);
    });
    command.once("exit", (code, signal) => {
      shutdown(code ?? 128 + (os.constants.signals[signal] ?? 0));
    });
    return;
  }

  // Serve until told otherwise; stdin carries control lines and its end stops everything.
  let busy = Promise.resolve();
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  rl.on("line", (line) => {
    const verb = line.trim();
    if (!verb) return;
    busy = busy.then(async () => {
      if (shuttingDown) return;
      if (verb === "stop-firestore") {
        await cloud.stopFirestore();
        process.stdout.write("FIRESTORE STOPPED\n");
      } else if (verb === "start-firestore") {
        if (cloud.firestore.running) {
          process.stdout.write("FIRESTORE READY\n");
          return;
        }
        try {
          await cloud.startFirestore();
          process.stdout.write("FIRESTORE READY\n");
        } catch (err) {
          await cloud.stopFirestore();
          process.stdout.write(`FIRESTORE FAILED ${err.message}\n`);
        }
      } else {
        log(`unknown control line: ${verb}`);
      }
    });
  });
  rl.on("close", () => { busy.then(() => shutdown(0)); });
}

main();
