// The command line (bench/chat_client_bench.mjs describes each option) and what every part of the
// benchmark shares: the parsed options, the number of messages a channel shows, progress lines.

import { parseArgs } from "node:util";

export const { values: opts } = parseArgs({
  options: {
    "build-dir": { type: "string", default: "build" },
    loads: { type: "string", default: "10" },
    traces: { type: "string", default: "3" },
    switches: { type: "string", default: "24" },
    messages: { type: "string", default: "200" },
    rate: { type: "string", default: "20" },
    rounds: { type: "string", default: "2" },
    "low-rate": { type: "string", default: "5" },
    "low-messages": { type: "string", default: "100" },
    profile: { type: "boolean", default: false },
    out: { type: "string" },
    help: { type: "boolean", default: false },
  },
});

export const LOADS = Number(opts.loads);
export const TRACES = Number(opts.traces);
export const SWITCHES = Number(opts.switches);
export const MESSAGES = Number(opts.messages);
export const RATE = Number(opts.rate);
export const ROUNDS = Number(opts.rounds);
export const LOW_RATE = Number(opts["low-rate"]);
export const LOW_MESSAGES = Number(opts["low-messages"]);
export const PER_CHANNEL = 100;  // what message.list gives the client (limit 100)

export const log = (text) => process.stderr.write(`${text}\n`);
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
