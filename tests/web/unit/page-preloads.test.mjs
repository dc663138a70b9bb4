// The page names every module of the client's static graph as a
// modulepreload link, so the browser asks for all of them while it reads
// the page instead of one import level after another.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { modulePreloads, staticModuleClosure } from "../module-graph.mjs";

const WEB = fileURLToPath(new URL("../../../web/", import.meta.url));
const PAGE = readFileSync(new URL("index.html", "file://" + WEB), "utf8");
const WORKER = readFileSync(new URL("sw.js", "file://" + WEB), "utf8");

test("the page preloads exactly the modules app.js loads, each once", () => {
  const preloads = modulePreloads(PAGE);
  assert.deepEqual([...preloads].sort(), [...staticModuleClosure(WEB)].sort());
  assert.equal(new Set(preloads).size, preloads.length, "no module is named twice");
});

test("the preloads stand in the head, after the style sheet, before the page's scripts", () => {
  const head = PAGE.slice(0, PAGE.indexOf("</head>"));
  const first = PAGE.indexOf('<link rel="modulepreload"');
  assert.ok(first > PAGE.indexOf('<link rel="stylesheet" href="/styles.css">'));
  assert.equal(modulePreloads(head).length, modulePreloads(PAGE).length);
  assert.equal((PAGE.match(/<script>/g) || []).length, 1, "still one inline script");
});

test("the graph reader follows imports, re-exports and parent paths", () => {
  // Read against the real tree: a module two levels down from app.js and
  // one reached through "../".
  const closure = staticModuleClosure(WEB);
  assert.equal(closure[0], "/app.js");
  for (const path of ["/pages/music/music.js", "/ui/home.js", "/ui/ui.js"]) assert.ok(closure.includes(path), path);
  assert.ok(closure.every((p) => !p.includes("..")));
});

test("the service worker keeps every module app.js loads, so the shell starts offline", () => {
  const list = WORKER.slice(WORKER.indexOf("SHELL_ASSETS = ["), WORKER.indexOf("];", WORKER.indexOf("SHELL_ASSETS = [")));
  const kept = new Set([...list.matchAll(/'([^']+)'/g)].map((m) => m[1]));
  assert.deepEqual(staticModuleClosure(WEB).filter((path) => !kept.has(path)), []);
});
