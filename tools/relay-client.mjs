#!/usr/bin/env node
// Watches the program's relay the way the timing application sees it: connects to the relay
// server on 127.0.0.1 and prints every line that arrives, after its arrival time, with its line
// end made visible (a protocol line ends in TAB CR LF, shown as \t\r\n). When the server is not
// up yet or goes away, it says so and tries again every second. Ctrl-C stops it.
//
//   node tools/relay-client.mjs [port]      (default 7000)
//
// A line such as
//   10:15:31.482  TN  123   45  1 10:15:30.12340 00000\t\r\n
// is: arrival time here, then "TN", bib, sequence number, channel, time of day with five
// decimals and a day count.

import fs from "node:fs";
import net from "node:net";
import { fileURLToPath } from "node:url";

const HOST = "127.0.0.1";
const RETRY_MS = 1000;

const say = (msg) => process.stderr.write(`relay-client: ${msg}\n`);

function usage(code) {
  const lines = fs.readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n").slice(1);
  const end = lines.findIndex((l) => !l.startsWith("//"));
  process.stderr.write(lines.slice(0, end).map((l) => l.replace(/^\/\/ ?/, "")).join("\n") + "\n");
  process.exit(code);
}

function parseArgs(argv) {
  if (argv.some((a) => a === "--help" || a === "-h")) usage(0);
  if (argv.length > 1) usage(2);
  if (argv.length === 0) return 7000;
  const port = Number(argv[0]);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    say(`bad port ${argv[0]}`);
    usage(2);
  }
  return port;
}

function clock(date = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
         String(date.getMilliseconds()).padStart(3, "0");
}

/// Control characters as escapes, so that the line's exact end shows.
function visible(text) {
  return text.replace(/[\x00-\x1f\x7f]/g, (c) => {
    if (c === "\t") return "\\t";
    if (c === "\r") return "\\r";
    if (c === "\n") return "\\n";
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`;
  });
}

const port = parseArgs(process.argv.slice(2));
const where = `${HOST}:${port}`;
let socket = null;
let retryTimer = null;
let stopping = false;
let waitingSaid = false;
let lines = 0;

function connect() {
  retryTimer = null;
  let pending = "";
  let connected = false;
  socket = net.connect({ host: HOST, port });
  socket.setEncoding("latin1"); // the protocol is ASCII; anything else shows byte for byte
  socket.on("connect", () => {
    connected = true;
    waitingSaid = false;
    say(`connected to ${where}; waiting for lines`);
  });
  socket.on("data", (chunk) => {
    const now = clock();
    pending += chunk;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      process.stdout.write(`${now}  ${visible(pending.slice(0, end + 1))}\n`);
      pending = pending.slice(end + 1);
      ++lines;
    }
  });
  socket.on("error", (err) => {
    if (connected || stopping) {
      if (!stopping) say(`connection to ${where} failed: ${err.code ?? err.message}`);
    } else if (!waitingSaid) {
      const why = err.code === "ECONNREFUSED" ? "no relay server listens there" : err.code ?? err.message;
      say(`cannot connect to ${where} (${why}); trying again every second`);
      waitingSaid = true;
    }
  });
  socket.on("close", () => {
    socket = null;
    if (pending) process.stdout.write(`${clock()}  ${visible(pending)}  (cut off: no line end)\n`);
    if (stopping) return;
    if (connected) say(`the server closed the connection; trying again every second`);
    retryTimer = setTimeout(connect, RETRY_MS);
  });
}

function stop() {
  if (stopping) process.exit(130);
  stopping = true;
  clearTimeout(retryTimer);
  say(`stopped after ${lines} line${lines === 1 ? "" : "s"}`);
  if (socket) socket.destroy();
}

process.on("SIGINT", stop);
process.on("SIGTERM", stop);
say(`watching the relay on ${where} (Ctrl-C stops)`);
connect();
