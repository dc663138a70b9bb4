// The client's static module graph: every module that app.js imports,
// directly or through others, read from the import and export-from
// statements of the files in web/.

import { readFileSync } from "node:fs";
import { dirname, join, normalize } from "node:path";

const STATIC_IMPORT = /^\s*(?:import|export)\s+(?:[^"';]*?\sfrom\s+)?["'](\.{1,2}\/[^"']+)["']/gm;

// The paths ("/app.js", "/pages/music/music.js", ...) of the modules loaded when
// the entry module is, the entry first, in breadth-first order.
export function staticModuleClosure(webDir, entry = "app.js") {
  const seen = [entry];
  for (let i = 0; i < seen.length; i++) {
    const text = readFileSync(join(webDir, seen[i]), "utf8");
    for (const m of text.matchAll(STATIC_IMPORT)) {
      const path = normalize(join(dirname(seen[i]), m[1]));
      if (!seen.includes(path)) seen.push(path);
    }
  }
  return seen.map((p) => "/" + p);
}

// The modulepreload links of a page, in their order.
export function modulePreloads(html) {
  return [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
}
