// How busy the machine was while a phase ran, and how much of it was not the benchmark's own work
// (this process and its descendants: Chromium, the stack's programs, the bare client).

import { readdirSync, readFileSync } from "node:fs";

function cpuTimes() {
  const line = readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = line[3] + line[4];
  return { idle, total: line.reduce((a, b) => a + b, 0) };
}
/** Share of the whole machine (all CPUs) that was busy between two cpuTimes(). */
function busyShare(before, after) {
  const total = after.total - before.total;
  return total > 0 ? 1 - (after.idle - before.idle) / total : NaN;
}

/** CPU ticks per process of the benchmark: this process and every live descendant (Chromium, the
 * stack's programs, the bare client). */
function ownTicks() {
  const parents = new Map();
  const ticks = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const pid = Number(entry);
      parents.set(pid, Number(fields[1]));
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch { /* gone meanwhile */ }
  }
  const own = new Map();
  for (const [pid, used] of ticks) {
    for (let at = pid, hops = 0; at > 1 && hops < 64; at = parents.get(at) ?? 0, hops++) {
      if (at === process.pid) {
        own.set(pid, used);
        break;
      }
    }
  }
  return own;
}

/** Machine use over an interval: the share of both CPUs that was busy, and the share that
 * processes other than the benchmark's used. Polls the benchmark's processes twice a second, so
 * that the work of those that end meanwhile (a closed context's renderer) still counts as ours. */
export class MachineMeter {
  constructor() {
    this.cpu = cpuTimes();
    this.first = ownTicks();
    this.last = new Map(this.first);
    this.timer = setInterval(() => this.poll(), 500);
  }

  poll() {
    for (const [pid, used] of ownTicks()) this.last.set(pid, used);
  }

  stop() {
    clearInterval(this.timer);
    this.poll();
    const cpu = cpuTimes();
    const total = cpu.total - this.cpu.total;
    let own = 0;
    for (const [pid, used] of this.last) own += Math.max(0, used - (this.first.get(pid) ?? 0));
    const busy = busyShare(this.cpu, cpu);
    return { busy, other: total > 0 ? Math.max(0, busy - own / total) : NaN };
  }
}
