// Builds the browser scripts we serve from our own ES modules, one esbuild entry per script:
//
//   node web/client/build.mjs <out-dir>      writes <out-dir>/chat-app.js, connection-status.js, dashboard.js
//
// Each script is a strict-mode IIFE that assigns its page globals itself (no module loader in the
// pages). The output is deterministic for the same sources and esbuild version.

import { build } from "esbuild";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

/** Served name under /static/js/ → entry module under web/client/. */
export const ENTRIES = {
  "chat-app.js": "chat/index.js",
  "connection-status.js": "connection-status/index.js",
  "dashboard.js": "dashboard/index.js",
};

const outDir = process.argv[2];
if (!outDir || process.argv.length > 3) {
  console.error("usage: node build.mjs <out-dir>");
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
mkdirSync(resolve(outDir), { recursive: true });

try {
  await Promise.all(Object.entries(ENTRIES).map(([served, entry]) =>
    build({
      entryPoints: [join(here, entry)],
      outfile: join(resolve(outDir), served),
      bundle: true,
      format: "iife",
      platform: "browser",
      target: ["es2020", "chrome100", "firefox100", "safari15"],
      minify: true,
      sourcemap: false,
      banner: { js: '"use strict";' },
      legalComments: "eof",
      absWorkingDir: here,
      logLevel: "warning",
    })));
} catch {
  // esbuild has already printed the errors.
  process.exit(1);
}
