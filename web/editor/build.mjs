// Builds the canvas editor into one minified script that defines the global `CollabEditor`:
//
//   node web/editor/build.mjs <out-dir>      writes <out-dir>/collab-editor.min.js
//
// Dependencies come from web/node_modules (npm ci --prefix web). The output is deterministic
// for the same sources and dependencies.

import { build } from "esbuild";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const outDir = process.argv[2];
if (!outDir || process.argv.length > 3) {
  console.error("usage: node build.mjs <out-dir>");
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const outfile = join(resolve(outDir), "collab-editor.min.js");
mkdirSync(dirname(outfile), { recursive: true });

try {
  await build({
    entryPoints: [join(here, "src", "index.js")],
    outfile,
    bundle: true,
    format: "iife",
    globalName: "CollabEditor",
    platform: "browser",
    target: ["es2020", "chrome100", "firefox100", "safari15"],
    minify: true,
    sourcemap: false,
    // Licence headers of the bundled packages are kept, together at the end of the file.
    legalComments: "eof",
    define: { "process.env.NODE_ENV": '"production"' },
    absWorkingDir: here,
    logLevel: "warning",
  });
} catch {
  // esbuild has already printed the errors.
  process.exit(1);
}
