// The real dev stack for browser end-to-end tests and benchmarks: the backend
// (orvo_assistance_server), the UI server (orvo_assistance_ui, one or more instances) and nginx
// in front of both, each started directly (not through devstack/run.sh) so that a test can stop
// and restart any one of them, plus one shared headless Chromium.
//
//   import { startDevStack } from "./devstack.mjs";
//   const stack = await startDevStack({ buildDir: "build" });
//   const context = await stack.newContext("alice", { theme: "dark" });
//   const page = await context.newPage();
//   await page.goto(stack.chatUrl);
//   await stack.rpc("message.send", { channel_id: 1, user_id: 2, content: "hi" }, { as: "bob" });
//   await stack.close();
//
// Everything lives in a fresh temporary directory (database, password file, nginx's prefix, the
// sockets); nginx listens on a free port of 127.0.0.1. The password file is written here, with
// random passwords, before the backend starts, so the backend leaves it alone.
//
// With `instances: N` above 1, N UI servers run as devstack/run.sh --instances N runs them:
// instance K in the socket directory s/ui-K (links there lead to the backend's rpc.sock and
// events.sock), nginx hashing each user onto one of them; `stopUi({ instance: K })` and
// `startUi({ instance: K })` stop and restart one.
//
// Each program runs in a process group of its own (stopping the group also stops nginx's
// workers) and gets SIGTERM from the kernel should this process die without stopping it. A
// process exit or a deadly signal stops whatever is still running.

import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  accessSync, constants, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, symlinkSync, writeFileSync,
} from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { launchChromium } from "./harness.mjs";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const RENDER = join(ROOT, "devstack", "render-nginx-conf.sh");
const SETPRIV = "/usr/bin/setpriv";

export const BASE_PATH = "/apps/collab/ui";
export const RPC_PATH = "/apps/collab/rpc/rpc";
export const DEFAULT_USERS = Object.freeze(["alice", "bob", "carol", "dave"]);

// How long a program may take to answer after it starts, and to stop after SIGTERM.
const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 10_000;
// How much of each program's output is kept for error messages.
const OUTPUT_KEPT = 256 * 1024;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Polls `predicate` until it returns something truthy and returns that. Throws when `timeoutMs`
 * passes first, or at once when `abort()` returns a reason to give up (a program that died).
 * @template T
 * @param {() => T | Promise<T>} predicate
 * @param {{ what?: string, timeoutMs?: number, intervalMs?: number, abort?: () => string | null }} [options]
 * @returns {Promise<T>}
 */
export async function waitFor(predicate, { what = "a condition", timeoutMs = START_TIMEOUT_MS, intervalMs = 25,
                                           abort = () => null } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const reason = abort();
    if (reason) throw new Error(`gave up waiting for ${what}: ${reason}`);
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

/**
 * One HTTP/1.1 request without connection reuse, on a Unix socket (`socketPath`) or over TCP.
 * @param {{ socketPath?: string, port?: number, method?: string, path: string,
 *           headers?: Record<string, string>, body?: string | Buffer, timeoutMs?: number }} options
 * @returns {Promise<{ status: number, headers: import("node:http").IncomingHttpHeaders, body: string }>}
 */
export function httpRequest({ socketPath, port, method = "GET", path, headers = {}, body, timeoutMs = 30_000 }) {
  return new Promise((done, fail) => {
    const target = socketPath ? { socketPath } : { host: "127.0.0.1", port };
    const sent = { ...headers };
    if (body !== undefined) sent["content-length"] = String(Buffer.byteLength(body));
    const req = request({ ...target, method, path, headers: sent, agent: false, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on("error", fail);
    });
    req.on("timeout", () => req.destroy(new Error(`no answer to ${method} ${path} within ${timeoutMs} ms`)));
    req.on("error", fail);
    req.end(body);
  });
}

// Something answers HTTP on the Unix socket (any status will do).
async function socketAnswers(socketPath) {
  try {
    await httpRequest({ socketPath, path: "/health", timeoutMs: 2000 });
    return true;
  } catch {
    return false;
  }
}

function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.on("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

function findNginx() {
  for (const dir of (process.env.PATH ?? "").split(delimiter).filter(Boolean)) {
    const candidate = join(dir, "nginx");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  if (existsSync("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  throw new Error("nginx is not installed: apt-get install nginx (scripts/install-deps.sh does)");
}

function requireExecutable(path, what) {
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${what} is missing: ${path} (build it with 'cmake --build <build-dir>')`);
  }
}

// The environment of a program: ours without the variables that steer these programs, plus `extra`.
function programEnv(extra) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith("ORVO_") && !key.startsWith("COLLAB_")) env[key] = value;
  }
  return { ...env, ...extra };
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

function signalGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch { /* already gone */ }
}

// Stacks not closed yet, stopped hard when this process exits or is told to end.
const liveStacks = new Set();
const DEADLY = ["SIGINT", "SIGTERM", "SIGHUP"];

function killLiveStacksNow() {
  for (const stack of liveStacks) stack._killNow();
}

function onDeadlySignal(signal) {
  killLiveStacksNow();
  uninstallHandlers();
  process.kill(process.pid, signal);  // now with the default action
}

function installHandlers() {
  if (liveStacks.size !== 1) return;
  process.on("exit", killLiveStacksNow);
  for (const signal of DEADLY) process.on(signal, onDeadlySignal);
}

function uninstallHandlers() {
  process.off("exit", killLiveStacksNow);
  for (const signal of DEADLY) process.off(signal, onDeadlySignal);
}

/** One run of one program, leading its own process group. */
class Program {
  /**
   * @param {string} name
   * @param {string[]} argv
   * @param {Record<string, string>} env
   * @param {{ verbose: boolean, onProblem: (text: string) => void, onLine?: (line: string) => void }} hooks
   */
  constructor(name, argv, env, { verbose, onProblem, onLine }) {
    this.name = name;
    this.output = "";
    this.exitStatus = null;  // "status N" or the signal's name, once it has ended
    this.stopRequested = false;
    this.gone = false;  // the whole process group has ended
    const [file, ...args] = existsSync(SETPRIV) ? [SETPRIV, "--pdeathsig", "TERM", "--", ...argv] : argv;
    // detached: a session and process group of its own, whose id is the pid.
    this.child = spawn(file, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    this.pid = this.child.pid;
    let partial = "";
    const take = (chunk) => {
      const text = chunk.toString();
      this.output = (this.output + text).slice(-OUTPUT_KEPT);
      if (verbose) process.stderr.write(text.replace(/^(?=.)/gm, `[${name}] `));
      if (onLine) {
        const lines = (partial + text).split("\n");
        partial = lines.pop();
        for (const line of lines) onLine(line);
      }
    };
    this.child.stdout.on("data", take);
    this.child.stderr.on("data", take);
    this.exited = new Promise((done) => {
      this.child.on("error", (error) => {
        this.output += `\n(could not start: ${error.message})`;
        this.exitStatus ??= "not started";
        done();
      });
      this.child.on("exit", (code, signal) => {
        this.exitStatus = signal ?? `status ${code}`;
        if (!this.stopRequested) onProblem(`${name} exited on its own (${this.exitStatus})${this.tail()}`);
        done();
      });
    });
  }

  get running() {
    return this.exitStatus === null;
  }

  tail(lines = 15) {
    const text = this.output.trimEnd().split("\n").slice(-lines).join("\n");
    return text ? `; its last output:\n${text}` : "";
  }

  // `signal` (SIGTERM unless told) to the group, SIGKILL after STOP_TIMEOUT_MS; done when
  // nothing of the group is left. Returns a description of what went wrong, or null.
  async stop(signal = "SIGTERM") {
    this.stopRequested = true;
    let problem = null;
    if (this.pid === undefined) return null;
    signalGroup(this.pid, signal);
    const deadline = Date.now() + STOP_TIMEOUT_MS;
    const ended = await Promise.race([this.exited.then(() => true), sleep(STOP_TIMEOUT_MS).then(() => false)]);
    while (groupAlive(this.pid) && Date.now() < deadline) await sleep(10);
    if (!ended || groupAlive(this.pid)) {
      problem = `${this.name} did not stop within ${STOP_TIMEOUT_MS} ms of SIGTERM; killed it`;
      signalGroup(this.pid, "SIGKILL");
      await this.exited;
      await waitFor(() => !groupAlive(this.pid), { what: `${this.name}'s process group to end`, timeoutMs: 5000 });
    } else if (this.exitStatus !== "status 0" && this.exitStatus !== signal) {
      problem = `${this.name} ended with ${this.exitStatus} when sent ${signal}${this.tail()}`;
    }
    this.gone = true;  // its group id may now be reused: never signal it again
    return problem;
  }

  killNow() {
    this.stopRequested = true;
    if (this.pid !== undefined && !this.gone) signalGroup(this.pid, "SIGKILL");
  }
}

/**
 * @typedef {object} DevStackOptions
 * @property {string} buildDir where orvo_assistance_ui and backend/orvo_assistance_server were built
 * @property {boolean} [seed=true] start the backend with --seed (demo users, the workspace "Acme", ...)
 * @property {boolean} [dev=false] the development variant: no sign-in at nginx, COLLAB_AUTH_MODE=dev
 * @property {string[]} [users] sign-in names written to the password file (default alice, bob, carol, dave)
 * @property {number} [instances=1] UI server instances behind nginx, each user hashed onto one
 * @property {Record<string, string>} [uiEnv] extra environment of the UI server (e.g.
 *   ORVO_TEST_WS_HEARTBEAT_MS; ORVO_LOG defaults to "warn")
 * @property {Record<string, string>} [backendEnv] extra environment of the backend
 *   (The programs get this process's environment without its ORVO_* and COLLAB_* variables.)
 * @property {boolean} [verbose=false] copy the programs' output to stderr as it comes
 * @property {boolean} [browser=true] launch the shared Chromium
 */

/**
 * Starts the backend, the UI server and nginx, in that order, each once the one before answers;
 * and Chromium alongside.
 * @param {DevStackOptions} options
 * @returns {Promise<DevStack>}
 */
export async function startDevStack(options) {
  const stack = new DevStack(options);
  try {
    await stack._start(options.browser ?? true);
  } catch (error) {
    await stack.close();
    throw error;
  }
  return stack;
}

export class DevStack {
  /** @param {DevStackOptions} options */
  constructor({ buildDir, seed = true, dev = false, users = DEFAULT_USERS, uiEnv = {}, backendEnv = {},
                verbose = false, instances = 1 }) {
    if (!buildDir) throw new Error("startDevStack needs { buildDir }");
    const build = resolve(buildDir);
    this.backendBinary = join(build, "backend", "orvo_assistance_server");
    this.uiBinary = join(build, "orvo_assistance_ui");
    requireExecutable(this.backendBinary, "the backend program");
    requireExecutable(this.uiBinary, "the UI server program");
    this.nginxBinary = findNginx();
    this.seed = seed;
    this.dev = dev;
    this.uiEnv = uiEnv;
    this.backendEnv = backendEnv;
    this.verbose = verbose;
    if (!(Number.isInteger(instances) && instances >= 1 && instances <= 99)) {
      throw new Error(`instances must be a whole number from 1 to 99, got ${instances}`);
    }
    this.instances = instances;

    /** What went wrong with the programs so far (exits on their own, unclean stops). */
    this.problems = [];

    this.dir = mkdtempSync(join(tmpdir(), "orvo-ds-"));
    // The longest socket path: the backend's, or the last instance's link to it.
    const longest = join(this.dir, "s", ...(instances === 1 ? [] : [`ui-${instances}`]), "orvo_assistance", "events.sock");
    if (Buffer.byteLength(longest) > 107) {
      rmSync(this.dir, { recursive: true, force: true });
      throw new Error(`the temporary directory is too long for Unix socket paths: ${this.dir} (set TMPDIR shorter)`);
    }
    this.dataDir = join(this.dir, "data");
    this.socketDir = join(this.dir, "s");
    this.nginxDir = join(this.dataDir, "nginx");
    this.database = join(this.dataDir, "collab.db");
    this.htpasswd = join(this.dataDir, "htpasswd");
    const sockets = join(this.socketDir, "orvo_assistance");
    /** Each UI server instance: its program's name ("ui" when alone, else "ui-K"), its
     * socket directory (ORVO_SOCKET_DIR) and its ui.sock. */
    this.uiInstances = [];
    for (let k = 1; k <= instances; k++) {
      const name = instances === 1 ? "ui" : `ui-${k}`;
      const socketDir = instances === 1 ? this.socketDir : join(this.socketDir, name);
      this.uiInstances.push({ name, socketDir, sock: join(socketDir, "orvo_assistance", "ui.sock") });
    }
    // `ui` is the first instance's socket (the only one's, usually).
    this.sockets = { rpc: join(sockets, "rpc.sock"), events: join(sockets, "events.sock"), ui: this.uiInstances[0].sock };
    mkdirSync(this.dataDir, { recursive: true });
    mkdirSync(this.socketDir, { recursive: true });
    if (instances > 1) {
      for (const { socketDir } of this.uiInstances) {
        mkdirSync(join(socketDir, "orvo_assistance"), { recursive: true });
        for (const name of ["rpc.sock", "events.sock"]) {
          symlinkSync(join("..", "..", "orvo_assistance", name), join(socketDir, "orvo_assistance", name));
        }
      }
    }
    liveStacks.add(this);
    installHandlers();

    /** @type {Record<string, Program>} "backend", "nginx" and each UI instance's name */
    this.programs = {};
    /** @type {Record<string, string>} sign-in name → password */
    this.passwords = {};
    try {
      for (const user of users) this.passwords[user] = DevStack._newPassword(user);
      this._writeHtpasswd();
    } catch (error) {
      this._killNow();
      throw error;
    }

    this.port = 0;
    this.origin = "";
    this.chatUrl = "";
    /** @type {import("playwright-core").Browser | null} */
    this.browser = null;
    this.closed = false;
  }

  static _newPassword(user) {
    if (!/^[^\s:]+$/.test(user)) throw new Error(`a sign-in name without spaces or colons, please: '${user}'`);
    return randomBytes(12).toString("hex");
  }

  // nginx's plain scheme; passwords are hex, names have no colon (see _newPassword).
  _writeHtpasswd() {
    const lines = Object.entries(this.passwords).map(([user, password]) => `${user}:{PLAIN}${password}\n`);
    const temporary = `${this.htpasswd}.tmp`;
    writeFileSync(temporary, lines.join(""), { mode: 0o640 });
    renameSync(temporary, this.htpasswd);  // nginx reads the file per request: never half of it
  }

  _problem(text) {
    this.problems.push(text);
    process.stderr.write(`devstack: ${text}\n`);
  }

  _launch(name, argv, env, onLine) {
    return new Program(name, argv, env, { verbose: this.verbose, onProblem: (text) => this._problem(text), onLine });
  }

  // Waits for `predicate`, giving up when the program ends meanwhile.
  _awaitProgram(program, what, predicate) {
    return waitFor(predicate, {
      what: `${program.name} to ${what}`,
      abort: () => (program.running ? null : `${program.name} ended (${program.exitStatus})${program.tail()}`),
    });
  }

  // Readers the running backend has registered on events.sock so far (it logs each).
  _eventReaders() {
    return this.programs.backend?.running ? this.programs.backend.eventReaders.count : 0;
  }

  // The UI instance numbered `instance` (from 1).
  _uiInstance(instance) {
    const found = this.uiInstances[instance - 1];
    if (!found) throw new Error(`there is no UI server instance ${instance} (the stack has ${this.instances})`);
    return found;
  }

  // Each running one of `uis` (UI server programs) has subscribed to the running backend's
  // events.sock: the backend has registered as many more readers since `readersBefore`, so
  // every event of a later call reaches each of them.
  async _awaitSubscription(readersBefore, uis) {
    const { backend } = this.programs;
    const running = uis.filter((program) => program?.running);
    if (!backend?.running || running.length === 0) return;
    await this._awaitProgram(backend, `register ${running.map((p) => p.name).join(", ")} as events.sock readers`,
                             () => backend.eventReaders.count >= readersBefore + running.length
                                   || running.some((program) => !program.running));
    for (const program of running) {
      if (!program.running) throw new Error(`${program.name} ended (${program.exitStatus})${program.tail()}`);
    }
  }

  async _start(withBrowser) {
    // Chromium starts alongside the programs; its failure counts once theirs are known.
    const browser = withBrowser ? launchChromium().then((b) => ({ b }), (error) => ({ error })) : null;
    try {
      await this.startBackend();
      for (let k = 1; k <= this.instances; k++) await this.startUi({ instance: k });
      await this._startNginx();
    } finally {
      const launched = await browser;
      if (launched?.b) this.browser = launched.b;
    }
    const launched = await browser;
    if (launched?.error) throw launched.error;
  }

  /** Starts the backend on the stack's database (again, after stopBackend); resolves once it
   * answers on rpc.sock and, when the UI server runs, once that has subscribed to it again, so
   * that the events of every later call reach the browsers. The UI server retries events.sock
   * after 1 s, then 2 s, 4 s, ... up to 30 s, so this may take a while. */
  async startBackend() {
    if (this.programs.backend?.running) throw new Error("the backend is already running");
    const args = ["--db", this.database, "--htpasswd", this.htpasswd];
    if (this.seed) args.splice(2, 0, "--seed");
    const readers = { count: 0 };
    // The stack's own calls (rpc() without `as`) go to rpc.sock without identity, as an operator's
    // would: the backend trusts them in its development mode. Through nginx every call carries an
    // identity in the signed-in variant, so this changes nothing for the browsers there.
    const program = this._launch("backend", [this.backendBinary, ...args],
                                 programEnv({ ...this.backendEnv, ORVO_SOCKET_DIR: this.socketDir,
                                              ORVO_TRUST_ANONYMOUS: "1" }),
                                 (line) => { if (line.includes("events.sock: reader connected")) readers.count += 1; });
    program.eventReaders = readers;
    this.programs.backend = program;
    await this._awaitProgram(program, `answer on ${this.sockets.rpc}`, () => socketAnswers(this.sockets.rpc));
    await this._awaitSubscription(0, this.uiInstances.map(({ name }) => this.programs[name]));
  }

  /** Stops the backend (SIGTERM, and waits until it has ended). */
  async stopBackend() {
    await this._stop("backend");
  }

  /** Starts the UI server (again, after stopUi), instance K of several with `{ instance: K }`;
   * resolves once it answers on its ui.sock and, when the backend runs, once it has subscribed
   * to the backend's events. */
  async startUi({ instance = 1 } = {}) {
    const { name, socketDir, sock } = this._uiInstance(instance);
    if (this.programs[name]?.running) throw new Error(`${name} is already running`);
    const env = { ...this.uiEnv, ORVO_SOCKET_DIR: socketDir, ORVO_LOG: this.uiEnv.ORVO_LOG ?? "warn" };
    if (this.dev) env.COLLAB_AUTH_MODE = "dev";
    const readersBefore = this._eventReaders();
    const program = this._launch(name, [this.uiBinary], programEnv(env));
    this.programs[name] = program;
    await this._awaitProgram(program, `answer on ${sock}`, () => socketAnswers(sock));
    await this._awaitSubscription(readersBefore, [program]);
  }

  /** Stops the UI server, instance K of several with `{ instance: K }`, and waits until it has
   * ended: SIGTERM, or `signal` ("SIGKILL" for a crash that leaves its socket file behind). */
  async stopUi({ instance = 1, signal = "SIGTERM" } = {}) {
    await this._stop(this._uiInstance(instance).name, signal);
  }

  async _stop(name, signal = "SIGTERM") {
    const program = this.programs[name];
    if (!program?.running) return;
    const problem = await program.stop(signal);
    if (problem) this._problem(problem);
  }

  async _startNginx() {
    const render = promisify(execFile);
    // The port is free when chosen but may be taken before nginx binds it: then another one.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      try {
        await render("bash", [RENDER, "--variant", this.dev ? "dev" : "auth", "--port", String(port),
                              "--prefix-dir", this.nginxDir, "--socket-dir", this.socketDir,
                              "--htpasswd", this.htpasswd, "--instances", String(this.instances)]);
      } catch (error) {
        throw new Error(`render-nginx-conf.sh failed: ${error.stderr || error.message}`);
      }
      const program = this._launch("nginx", [this.nginxBinary, "-p", this.nginxDir, "-c", join(this.nginxDir, "nginx.conf"),
                                             "-e", "stderr", "-g", "daemon off;"], programEnv({}));
      program.stopRequested = true;  // an early exit is reported below, not as a problem
      this.programs.nginx = program;
      try {
        await this._awaitProgram(program, `redirect / on 127.0.0.1:${port}`, async () => {
          try {
            return (await httpRequest({ port, path: "/", timeoutMs: 2000 })).status === 302;
          } catch {
            return false;
          }
        });
      } catch (error) {
        if (attempt < 5 && !program.running && /Address already in use/.test(program.output)) continue;
        throw error;
      }
      program.stopRequested = false;
      this.port = port;
      this.origin = `http://127.0.0.1:${port}`;
      this.chatUrl = `${this.origin}${BASE_PATH}/`;
      return;
    }
  }

  /**
   * The last output of the current run of "backend", "nginx", or a UI server ("ui", or "ui-K"
   * of several instances).
   * @param {string} name
   */
  output(name) {
    return this.programs[name]?.output ?? "";
  }

  /**
   * A JSON-RPC call straight to the backend's rpc.sock, acting as the user named `as` (the
   * X-Orvo-User header nginx would send) or without identity. The result, or an Error with the
   * JSON-RPC error's message, `code` and `data`.
   * @param {string} method
   * @param {object} [params]
   * @param {{ as?: string }} [options]
   */
  async rpc(method, params = {}, { as } = {}) {
    const headers = { "content-type": "application/json" };
    if (as) headers["x-orvo-user"] = as;
    const reply = await httpRequest({ socketPath: this.sockets.rpc, method: "POST", path: "/rpc", headers,
                                      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
    if (reply.status !== 200) throw new Error(`${method}: rpc.sock answered ${reply.status}: ${reply.body}`);
    const answer = JSON.parse(reply.body);
    if (answer.error) {
      throw Object.assign(new Error(`${method}: ${answer.error.message}`),
                          { code: answer.error.code, data: answer.error.data, rpcMessage: answer.error.message });
    }
    return answer.result;
  }

  /**
   * A request to nginx from outside the browser, signed in as `as` (with its password unless
   * `password` is given) or anonymous.
   * @param {string} path e.g. "/apps/collab/ui/health"
   * @param {{ method?: string, as?: string, password?: string, headers?: Record<string, string>, body?: string }} [options]
   */
  request(path, { method = "GET", as, password, headers = {}, body } = {}) {
    const sent = { ...headers };
    if (as) {
      const secret = password ?? this.passwords[as];
      if (secret === undefined) throw new Error(`no password for '${as}'`);
      sent.authorization = `Basic ${Buffer.from(`${as}:${secret}`).toString("base64")}`;
    }
    return httpRequest({ port: this.port, method, path, headers: sent, body });
  }

  /** The UI server's /health document, straight from its ui.sock (instance K with
   * `{ instance: K }`). */
  async uiHealth({ instance = 1 } = {}) {
    const reply = await httpRequest({ socketPath: this._uiInstance(instance).sock, path: "/health" });
    return JSON.parse(reply.body);
  }

  /** active_ws_connections of each UI instance, 0 for one that is not running. */
  async socketCounts() {
    const counts = [];
    for (let k = 1; k <= this.instances; k++) {
      const running = this.programs[this._uiInstance(k).name]?.running;
      counts.push(running ? (await this.uiHealth({ instance: k })).active_ws_connections : 0);
    }
    return counts;
  }

  /**
   * The UI server instance (from 1) to which nginx sends `user`'s sockets now: opens one through
   * nginx as that user (a raw WebSocket upgrade), sees which instance counts it, and closes it
   * again. Nothing else may open or close sockets meanwhile.
   * @param {string} user
   * @param {number} userId
   */
  async instanceOf(user, userId) {
    const before = await this.socketCounts();
    const socket = await new Promise((done, fail) => {
      const headers = { connection: "Upgrade", upgrade: "websocket", "sec-websocket-version": "13",
                        "sec-websocket-key": randomBytes(16).toString("base64") };
      if (!this.dev) headers.authorization = `Basic ${Buffer.from(`${user}:${this.passwords[user]}`).toString("base64")}`;
      const req = request({ host: "127.0.0.1", port: this.port, path: `${BASE_PATH}/ws/user/${userId}`, headers, agent: false });
      req.on("upgrade", (_response, upgraded) => done(upgraded));
      req.on("response", (response) => {
        response.resume();
        fail(new Error(`${user}'s socket was answered ${response.statusCode}`));
      });
      req.on("error", fail);
      req.end();
    });
    try {
      return await waitFor(async () => {
        const now = await this.socketCounts();
        const gained = now.findIndex((count, k) => count > before[k]);
        return gained >= 0 ? gained + 1 : null;
      }, { what: `an instance to count ${user}'s socket` });
    } finally {
      socket.destroy();
      const total = (counts) => counts.reduce((sum, count) => sum + count, 0);
      await waitFor(async () => total(await this.socketCounts()) === total(before), { what: `${user}'s probe socket to close` });
    }
  }

  /**
   * sign-in name (alias, else name) → user id, from the backend.
   * @returns {Promise<Record<string, number>>}
   */
  async userIds() {
    const ids = {};
    for (const user of await this.rpc("user.list")) ids[user.alias ?? user.name] = user.id;
    return ids;
  }

  /**
   * Creates users on the backend, for a stack started with `seed: false` (the first run: users,
   * no workspaces). A string is a sign-in name; an object is user.create's params (its alias,
   * else its name, signs in). Names without a password get one, added to the password file.
   * @param {Array<string | { name: string, alias?: string, email?: string }>} [users] default: the stack's users
   * @returns {Promise<Record<string, object>>} sign-in name → the new user record
   */
  async createUsers(users = Object.keys(this.passwords)) {
    const created = {};
    let added = false;
    for (const user of users) {
      const params = typeof user === "string" ? { name: user } : user;
      const login = params.alias ?? params.name;
      if (!(login in this.passwords)) {
        this.passwords[login] = DevStack._newPassword(login);
        added = true;
      }
      created[login] = await this.rpc("user.create", params);
    }
    if (added) this._writeHtpasswd();
    return created;
  }

  /**
   * A fresh browser context (its own profile) signed in as `user` through nginx's basic auth;
   * in the development variant, or with `user` null, without credentials.
   * @param {string | null} user
   * @param {{ theme?: "dark" | "light", viewport?: { width: number, height: number }, password?: string } & import("playwright-core").BrowserContextOptions} [options]
   * @returns {Promise<import("playwright-core").BrowserContext>}
   */
  async newContext(user, { theme, viewport = { width: 1280, height: 800 }, password, ...rest } = {}) {
    if (!this.browser) throw new Error("this stack was started without a browser");
    const options = { viewport, ...rest };
    if (user && !this.dev) {
      const secret = password ?? this.passwords[user];
      if (secret === undefined) throw new Error(`no password for '${user}'`);
      options.httpCredentials = { username: user, password: secret, origin: this.origin };
    }
    const context = await this.browser.newContext(options);
    if (theme) await context.addInitScript((value) => localStorage.setItem("theme", value), theme);
    return context;
  }

  /** Stops everything (nginx, the UI server, the backend, Chromium) and removes the temporary
   * directory. Safe to call more than once. */
  async close() {
    if (this.closed) return;
    this.closed = true;
    try {
      if (this.browser) await this.browser.close().catch(() => {});
      for (const name of ["nginx", ...this.uiInstances.map((ui) => ui.name), "backend"]) await this._stop(name);
    } finally {
      this._killNow();
    }
  }

  // Synchronous last resort (process exit): SIGKILL to every group still there, and the files.
  _killNow() {
    for (const program of Object.values(this.programs)) program.killNow();
    liveStacks.delete(this);
    if (liveStacks.size === 0) uninstallHandlers();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
