// Compares two chromium heap snapshots by constructor: object count and
// self size before and after, largest growth first.
//
//   node bench/heapsnap_diff.mjs before.heapsnapshot after.heapsnapshot [rows]

import { readFileSync } from "node:fs";

const [beforePath, afterPath, rowsArg] = process.argv.slice(2);
if (!beforePath || !afterPath) {
  console.error("usage: node bench/heapsnap_diff.mjs before.heapsnapshot after.heapsnapshot [rows]");
  process.exit(2);
}

// Answers Map(constructor name -> { count, size }) for one snapshot.
function byConstructor(path) {
  const snap = JSON.parse(readFileSync(path, "utf8"));
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const width = fields.length;
  const typeAt = fields.indexOf("type");
  const nameAt = fields.indexOf("name");
  const sizeAt = fields.indexOf("self_size");
  const out = new Map();
  const nodes = snap.nodes;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + typeAt]];
    const name = type === "object" || type === "native" || type === "closure" ? snap.strings[nodes[i + nameAt]] : `(${type})`;
    const key = type === "closure" ? `closure ${name || "(anonymous)"}` : name;
    const row = out.get(key) || { count: 0, size: 0 };
    row.count += 1;
    row.size += nodes[i + sizeAt];
    out.set(key, row);
  }
  return out;
}

const before = byConstructor(beforePath);
const after = byConstructor(afterPath);
const rows = [];
for (const key of new Set([...before.keys(), ...after.keys()])) {
  const b = before.get(key) || { count: 0, size: 0 };
  const a = after.get(key) || { count: 0, size: 0 };
  rows.push({ key, count: a.count - b.count, size: a.size - b.size, a });
}
rows.sort((x, y) => y.size - x.size);
const total = (m) => [...m.values()].reduce((s, r) => s + r.size, 0);
console.log(`self size: ${(total(before) / 1e6).toFixed(2)} MB before, ${(total(after) / 1e6).toFixed(2)} MB after`);
console.log("size delta (kB)  count delta  count after  constructor");
for (const r of rows.slice(0, Number(rowsArg || 30))) {
  console.log(`${(r.size / 1e3).toFixed(1).padStart(15)}  ${String(r.count).padStart(11)}  ${String(r.a.count).padStart(11)}  ${r.key.slice(0, 100)}`);
}
