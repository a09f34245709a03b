// How the chat modules are wired: by imports and hook tables filled in the entry, never by calls
// through page globals; the page globals are the ones the chat page's inline handlers need.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";

const here = dirname(fileURLToPath(import.meta.url));
const chatDir = resolve(here, "../chat");
const chatPage = resolve(here, "../../templates/chat.html");

/** Every module under chat/, as path relative to chat/ → source text. */
function chatModules() {
  const modules = new Map();
  (function walk(dir) {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith(".js")) modules.set(relative(chatDir, path), readFileSync(path, "utf8"));
    }
  })(chatDir);
  return modules;
}

const modules = chatModules();

/** The relative imports of a module, resolved to paths relative to chat/. */
function importsOf(path, source) {
  return [...source.matchAll(/^\s*(?:import|export)\b[^"';]*?from\s+["'](\.[^"']+)["']/gms)]
    .map((match) => relative(chatDir, resolve(chatDir, dirname(path), match[1])))
    .filter((target) => modules.has(target));
}

/** The first import cycle found among the chat modules, or null. */
function findCycle(graph) {
  const status = new Map();
  const trail = [];
  function visit(node) {
    status.set(node, "open");
    trail.push(node);
    for (const next of graph.get(node) ?? []) {
      if (status.get(next) === "open") return [...trail.slice(trail.indexOf(next)), next];
      if (!status.has(next)) {
        const cycle = visit(next);
        if (cycle) return cycle;
      }
    }
    trail.pop();
    status.set(node, "done");
    return null;
  }
  for (const node of graph.keys()) {
    if (status.has(node)) continue;
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

/** The names in the object literal `const <name> = { ... };` of a source text. */
function objectKeys(source, name) {
  const body = source.match(new RegExp(`const ${name} = \\{([^}]*)\\}`))?.[1];
  assert.ok(body, `no object ${name}`);
  return body
    .replace(/\/\/.*$/gm, "")
    .split(",")
    .map((entry) => entry.split(":")[0].trim())
    .filter(Boolean);
}

describe("chat wiring", () => {
  test("no module calls another module's function through a page global", () => {
    const exported = new Set();
    for (const source of modules.values()) {
      for (const match of source.matchAll(/export (?:async )?function (\w+)/g)) exported.add(match[1]);
    }
    const throughWindow = [];
    for (const [path, source] of modules) {
      for (const match of source.matchAll(/window\.(\w+)\s*\(/g)) {
        if (exported.has(match[1])) throughWindow.push(`${path}: window.${match[1]}(`);
      }
    }
    assert.deepEqual(throughWindow, []);
  });

  test("the chat modules import each other without a cycle", () => {
    const graph = new Map([...modules].map(([path, source]) => [path, importsOf(path, source)]));
    assert.ok(graph.get("index.js").length > 10, "the import reader found the entry's imports");
    assert.equal(findCycle(graph)?.join(" -> ") ?? null, null);
  });

  test("the folders stand on each other one way: no folder imports a folder that imports it", () => {
    const folderOf = (path) => (path.includes("/") ? path.split("/")[0] : "(entry)");
    /** @type {Map<string, string>} "a -> b" → one module import that makes the edge */
    const edges = new Map();
    for (const [path, source] of modules) {
      for (const target of importsOf(path, source)) {
        const edge = `${folderOf(path)} -> ${folderOf(target)}`;
        if (folderOf(path) !== folderOf(target) && !edges.has(edge)) edges.set(edge, `${path} imports ${target}`);
      }
    }
    assert.ok(edges.size > 10, "the import reader found the folders' imports");
    const bothWays = [...edges.keys()]
      .filter((edge) => edges.has(edge.split(" -> ").reverse().join(" -> ")))
      .map((edge) => edges.get(edge));
    assert.deepEqual(bothWays, []);
    // The ground imports nothing above it.
    assert.deepEqual(
      [...edges.keys()].filter((edge) => edge.startsWith("core -> ")),
      [],
    );
  });

  test("hook tables are filled by the entry only, not as a side effect of an import", () => {
    const tables = ["hooks", "liveActions", "mentionActions", "socketHandlers", "insertHooks", "pinnedActions"];
    const fills = new RegExp(
      `(?:\\b(?:${tables.join("|")})\\.\\w+\\s*=[^=]|Object\\.assign\\((?:${tables.join("|")})\\b)`,
      "g",
    );
    const outside = [];
    for (const [path, source] of modules) {
      if (path === "index.js") continue;
      for (const match of source.matchAll(fills)) outside.push(`${path}: ${match[0]}`);
    }
    assert.deepEqual(outside, []);
  });

  test("the messages store is the only writer of the messages, the thread's replies and the unconfirmed sends", () => {
    const writes =
      /state\.(?:messages|threadReplies)\s*(?:=[^=]|\.(?:push|splice|unshift|pop|shift|sort|reverse|length\s*=)\b)|state\.unconfirmedSends\s*(?:=[^=]|\.(?:add|delete|clear)\()/g;
    const writers = new Map();
    for (const [path, source] of modules) {
      const found = source.match(writes);
      if (found) writers.set(path, found.length);
    }
    assert.deepEqual([...writers.keys()], ["messages/store.js"]);
    assert.ok(writers.get("messages/store.js") >= 10, "the write reader found the store's writes");
  });

  test("the records' fields (text, pin, reactions, edited mark) are changed through the store only", () => {
    const fieldWrites =
      /\b(?:message|record|msg|reply)\.(?:content|pinned|reactions|edited|attachments)\s*=[^=]|Object\.assign\((?:message|record|msg|reply)\b/g;
    const writers = [];
    for (const [path, source] of modules) {
      if (path === "messages/store.js") continue;
      for (const match of source.matchAll(fieldWrites)) writers.push(`${path}: ${match[0]}`);
    }
    assert.deepEqual(writers, []);
  });

  test("page globals are published in one place, covering every inline handler of the chat page", () => {
    const publishers = [...modules].filter(([, source]) => /Object\.assign\(window\b|window\.\w+\s*=[^=]/.test(source));
    assert.deepEqual(publishers.map(([path]) => path).sort(), ["index.js", "page-contract.js"].sort());
    // The entry publishes only the module object itself.
    assert.deepEqual(
      [...modules.get("index.js").matchAll(/window\.(\w+)\s*=[^=]/g)].map((m) => m[1]),
      ["CollabChat"],
    );

    const contract = modules.get("page-contract.js");
    const inline = objectKeys(contract, "inlineHandlers");
    const page = readFileSync(chatPage, "utf8");
    const called = new Set();
    for (const handler of page.matchAll(/\son[a-z]+="([^"]*)"/g)) {
      for (const call of handler[1].matchAll(/(?<![.\w])([a-zA-Z_]\w*)\s*\(/g)) called.add(call[1]);
    }
    assert.ok(called.size > 20, "the handler reader found the page's calls");
    assert.deepEqual([...called].sort(), [...inline].sort());
  });
});
