#!/usr/bin/env node
// Reads the includes of src/server and src/graph and the imports of web/,
// and fails on a room that reaches a room above it or on any circle.
//
// A room is a folder of its area (a file of the area's own root belongs to
// the room "(root)"), unless the area's table names the file or folder
// otherwise. An area with floors lists its rooms from the bottom up: a room
// may use rooms on its own floor or below. Every area fails on a circle of
// rooms; web/ also fails on a circle of modules and on a page feature that
// imports another page feature. Test files and test support are left out.
//
// Usage: check-layering.mjs [repository root]

import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, normalize, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

// The areas. `floors` lists rooms from the bottom up; a room is a folder
// ("http") or, where one file of a folder sits on another floor than its
// folder, a file ("services.h"). `rooms` maps a file or folder of the area
// to a named room. An area without floors only has to be free of circles.
export const AREAS = [
  {
    name: "src/server",
    dir: "src/server",
    kind: "cpp",
    prefix: "server/",
    floors: [
      ["http", "spool"],
      ["kernel", "access"],
      ["live", "artwork", "scan", "play", "home", "plugins"],
      ["enrich", "schedule"],
      ["maintenance"],
      ["import"],
      ["routes"],
      ["(root)"],
    ],
    rooms: {},
  },
  {
    name: "src/graph",
    dir: "src/graph",
    kind: "cpp",
    prefix: "graph/",
    floors: null,
    rooms: {},
  },
  {
    name: "web",
    dir: "web",
    kind: "js",
    floors: [
      ["data"],
      ["ui"],
      ["controller", "player"],
      ["pages/home", "pages/music", "pages/generic", "pages/collections", "pages/ask", "pages/settings", "pages/activity",
        "pages/library-setup"],
      ["shell"],
      ["(root)"],
    ],
    rooms: {},
    // Rooms under this folder are features: none imports another.
    features: "pages",
  },
];

const SKIPPED_DIRS = new Set(["testing", "vendor", "node_modules", "icons"]);

function isTestFile(name) {
  return /_test\.(cpp|h)$/.test(name) || /_test_(fixture|peer)\.h$/.test(name) ||
      /\.test\.m?js$/.test(name);
}

function listFiles(root, kind) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) {
        if (!SKIPPED_DIRS.has(name)) walk(path);
      } else if (!isTestFile(name) &&
                 (kind === "cpp" ? /\.(h|cpp)$/.test(name) : /\.m?js$/.test(name))) {
        out.push(relative(root, path).split(sep).join("/"));
      }
    }
  };
  walk(root);
  return out;
}

// The area-relative paths a file names: quoted includes under the area's
// prefix, or relative static and dynamic imports.
const INCLUDE = /^\s*#\s*include\s+"([^"]+)"/gm;
const IMPORT =
    /(?:^|[\s;])(?:import|export)\s*(?:[^"'`;()]*?\sfrom\s*)?["'](\.{1,2}\/[^"']+)["']|import\(\s*["'](\.{1,2}\/[^"']+)["']\s*\)/gm;

function references(area, file, text) {
  const out = [];
  if (area.kind === "cpp") {
    for (const m of text.matchAll(INCLUDE)) {
      if (m[1].startsWith(area.prefix)) out.push(m[1].slice(area.prefix.length));
    }
  } else {
    for (const m of text.matchAll(IMPORT)) {
      const spec = m[1] ?? m[2];
      out.push(normalize(join(dirname(file), spec)).split(sep).join("/"));
    }
  }
  return out;
}

// The room of an area-relative path: the longest entry of `rooms` that is
// the path or one of its folders, else the path's folder (its first two
// levels under a features folder), else "(root)".
export function roomOf(area, path) {
  let best = null;
  for (const key of Object.keys(area.rooms)) {
    if ((path === key || path.startsWith(key + "/")) && (!best || key.length > best.length)) best = key;
  }
  if (best) return area.rooms[best];
  const parts = path.split("/");
  if (parts.length === 1) return "(root)";
  if (area.features && parts[0] === area.features && parts.length > 2) return parts.slice(0, 2).join("/");
  return parts[0];
}

// Strongly connected groups of more than one node, each sorted, in a
// stable order.
export function circles(edges) {
  const nodes = [...new Set([...edges.keys(), ...[...edges.values()].flatMap((s) => [...s])])].sort();
  let index = 0;
  const idx = new Map(), low = new Map(), onStack = new Set(), stack = [], out = [];
  const visit = (v) => {
    idx.set(v, index); low.set(v, index); index++;
    stack.push(v); onStack.add(v);
    for (const w of [...(edges.get(v) ?? [])].sort()) {
      if (!idx.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); onStack.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1) out.push(group.sort());
    }
  };
  for (const v of nodes) if (!idx.has(v)) visit(v);
  return out.sort((a, b) => a[0].localeCompare(b[0]));
}

function addEdge(edges, from, to) {
  if (!edges.has(from)) edges.set(from, new Set());
  edges.get(from).add(to);
}

// The faults of one area read from `root`: a list of lines.
export function checkArea(root, area) {
  const dir = join(root, area.dir);
  const files = listFiles(dir, area.kind);
  const known = new Set(files);
  const faults = [];
  const floorOf = new Map();
  (area.floors ?? []).forEach((rooms, i) => rooms.forEach((r) => floorOf.set(r, i)));

  const roomEdges = new Map(), moduleEdges = new Map();
  const example = new Map();  // "a -> b" -> "file names target"
  for (const file of files) {
    const from = roomOf(area, file);
    if (area.floors && !floorOf.has(from)) {
      faults.push(`${area.name}: ${file} is in the room "${from}", which has no floor`);
    }
    for (const target of references(area, file, readFileSync(join(dir, file), "utf8"))) {
      if (area.kind === "js" && known.has(target)) addEdge(moduleEdges, file, target);
      const to = roomOf(area, target);
      if (to === from) continue;
      addEdge(roomEdges, from, to);
      const key = `${from} -> ${to}`;
      if (!example.has(key)) example.set(key, `${file} names ${target}`);
      if (area.floors && floorOf.has(from) && floorOf.has(to) && floorOf.get(to) > floorOf.get(from)) {
        faults.push(`${area.name}: "${from}" reaches up to "${to}": ${file} names ${target}`);
      }
      if (area.features && from.startsWith(area.features + "/") && to.startsWith(area.features + "/")) {
        faults.push(`${area.name}: the feature "${from}" imports the feature "${to}": ${file} names ${target}`);
      }
    }
  }
  for (const group of circles(roomEdges)) {
    const inside = new Set(group);
    const arrows = [...example.entries()]
        .filter(([k]) => { const [a, b] = k.split(" -> "); return inside.has(a) && inside.has(b); })
        .map(([k, v]) => `    ${k} (${v})`);
    faults.push(`${area.name}: the rooms ${group.join(", ")} form a circle:\n${arrows.join("\n")}`);
  }
  for (const group of circles(moduleEdges)) {
    faults.push(`${area.name}: the modules ${group.join(", ")} form an import circle`);
  }
  return faults;
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = process.argv[2] ?? join(here, "..", "..");
  const faults = AREAS.flatMap((area) => checkArea(root, area));
  if (faults.length > 0) {
    console.error(faults.join("\n"));
    console.error(`${faults.length} layering fault(s)`);
    process.exit(1);
  }
  console.log(`layering holds in ${AREAS.map((a) => a.name).join(", ")}`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === normalize(process.argv[1])) main();
