// Builds every browser script we make from our own sources, one esbuild entry per served file:
//
//   node web/build.mjs <out-dir> [name...]   writes each bundle (or only those named) to
//                                            <out-dir>/<name>, e.g. <out-dir>/js/chat-app.js
//   node web/build.mjs --list                prints the served names, one a line
//
// The names are the files' paths under /static/, and this list is the only place they are
// written: the build (CMakeLists.txt) asks for it with --list and embeds each output under its
// name. Dependencies come from web/node_modules (npm ci --prefix web). The output is
// deterministic for the same sources and dependencies.

import { build } from "esbuild";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

/**
 * Served name under /static/ → what it is built from.
 * - `globalName`: the global the script defines (else it assigns its page globals itself);
 * - `strict`: a leading "use strict" for the whole script (our own client modules are written
 *   for it; the editor's bundled packages are not all).
 * @type {Record<string, { entry: string, globalName?: string, strict?: boolean }>}
 */
const BUNDLES = {
  "js/chat-app.js": { entry: "client/chat/index.js", strict: true },
  "js/connection-status.js": { entry: "client/connection-status/index.js", strict: true },
  "js/dashboard.js": { entry: "client/dashboard/index.js", strict: true },
  // The canvas editor is our own bundle (web/editor) although it is served from js/vendor/:
  // front ends that embed the chat or open canvases load it from that URL, which stays.
  "js/vendor/collab-editor.min.js": { entry: "editor/src/index.js", globalName: "CollabEditor" },
};

/**
 * @param {string} outDir
 * @param {string} name
 */
function buildOne(outDir, name) {
  const { entry, globalName, strict } = BUNDLES[name];
  return build({
    entryPoints: [join(here, entry)],
    outfile: join(outDir, name),
    bundle: true,
    format: "iife",
    ...(globalName ? { globalName } : {}),
    platform: "browser",
    target: ["es2020", "chrome100", "firefox100", "safari15"],
    minify: true,
    sourcemap: false,
    ...(strict ? { banner: { js: '"use strict";' } } : {}),
    // Licence headers of the bundled packages are kept, together at the end of the file.
    legalComments: "eof",
    define: { "process.env.NODE_ENV": '"production"' },
    absWorkingDir: here,
    logLevel: "warning",
  });
}

const args = process.argv.slice(2);
if (args.length === 1 && args[0] === "--list") {
  process.stdout.write(Object.keys(BUNDLES).join("\n") + "\n");
} else {
  const [outDir, ...chosen] = args;
  const unknown = chosen.filter((name) => !Object.hasOwn(BUNDLES, name));
  if (!outDir || outDir.startsWith("-") || unknown.length > 0) {
    if (unknown.length > 0) console.error(`unknown bundle: ${unknown.join(", ")}`);
    console.error("usage: node build.mjs <out-dir> [name...] | --list");
    process.exit(2);
  }
  try {
    await Promise.all(
      (chosen.length > 0 ? chosen : Object.keys(BUNDLES)).map((name) => buildOne(resolve(outDir), name)),
    );
  } catch {
    // esbuild has already printed the errors.
    process.exit(1);
  }
}
