// The agent tools as an MCP client sees them: the Model Context Protocol
// SDK's own stdio client starts `orvaned mcp -db` on a scanned, analysed
// library of generated clips, lists the tools, ranks by audio vectors and
// saves a playlist that the server then lists. A client that frames with
// Content-Length still works, and a line over 16 MiB is refused.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { Orvaned, cleanup, makeClips, tempFolder, waitFor } from "../harness.mjs";

const binary = process.env.ORVANED;
const dir = tempFolder("orvane-mcp-sdk-");
const db = join(dir, "data", "library.db");

// Two short albums of sine clips, each clip its own pitch.
const TRACKS = [];
for (const [album, artist] of [["Tide Tables", "Harbour Lights"], ["Salt Roads", "Pier Nine"]]) {
  for (let n = 1; n <= 4; n++) {
    TRACKS.push({
      dir: `${artist}/${album}`, file: `0${n}.flac`, title: `${album} ${n}`,
      artist, album, track: n, seconds: 4,
    });
  }
}

let trackIds = [];

// The library scanned and every track analysed, by a server that is then
// stopped: the MCP command opens the catalogue on its own.
before(async () => {
  const music = join(dir, "music");
  makeClips(music, TRACKS);
  const server = new Orvaned(binary, dir);
  await server.start();
  try {
    await server.must("PUT", "/api/settings", { metadataMaintenance: { mode: "continuous" } });
    await server.scanMusic(music, 2);
    trackIds = await waitFor("every track analysed", async () => {
      const list = await server.must("GET", "/api/entities?type=music.track&limit=50");
      const items = Array.isArray(list) ? list : list.items || [];
      if (items.length < TRACKS.length) return null;
      for (const t of items) {
        const detail = await server.must("GET", `/api/entities/${t.id}`);
        if (!detail.entity.attrs || !detail.entity.attrs.audioFeatures) return null;
      }
      return items.map((t) => t.id);
    }, 300_000, 500);
  } finally {
    await server.stop();
  }
});

after(() => cleanup(dir));

async function connect(scope) {
  const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: dir };
  delete env.QUORVEX_MCP_SCOPE;
  if (scope !== undefined) env.QUORVEX_MCP_SCOPE = scope;
  const transport = new StdioClientTransport({ command: binary, args: ["mcp", "-db", db], env, stderr: "pipe" });
  const client = new Client({ name: "orvane-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

test("the SDK's client lists the tools, ranks by vectors and saves a playlist", async () => {
  const client = await connect();
  try {
    assert.deepEqual(await client.ping(), {});
    const { tools } = await client.listTools();
    assert.equal(tools.length, 10, tools.map((t) => t.name).join(" "));
    assert.ok(!tools.some((t) => t.name === "playback" || t.name === "list_players"));

    const similar = await client.callTool({ name: "find_similar", arguments: { seedId: trackIds[0] } });
    assert.ok(!similar.isError, JSON.stringify(similar.content));
    assert.equal(similar.structuredContent.basis, "vector");
    assert.ok(similar.structuredContent.results.length > 0);
    assert.ok(!similar.structuredContent.results.some((r) => r.id === trackIds[0]));

    const built = await client.callTool({ name: "build_playlist", arguments: { intent: "Evening Calm" } });
    assert.ok(!built.isError, JSON.stringify(built.content));
    assert.ok(built.structuredContent.playlistId);
  } finally {
    await client.close();
  }

  const server = new Orvaned(binary, dir, db);
  await server.start();
  try {
    const collections = await server.must("GET", "/api/collections");
    const items = Array.isArray(collections) ? collections : collections.items || [];
    assert.ok(items.some((c) => c.name === "Agent: evening calm"), JSON.stringify(items.map((c) => c.name)));
  } finally {
    await server.stop();
  }
});

test("the read scope lists nine tools", async () => {
  const client = await connect("read");
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 9, tools.map((t) => t.name).join(" "));
  } finally {
    await client.close();
  }
});

// Writes input to `orvaned mcp` and answers what it wrote until its output
// holds want, then closes its input.
function rawSession(input, want) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["mcp", "-db", db], { stdio: ["pipe", "pipe", "ignore"], env: { ...process.env, HOME: dir } });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes(want)) child.stdin.end();
    });
    child.on("error", reject);
    child.on("exit", () => resolve(out));
    child.stdin.on("error", () => {});
    child.stdin.write(input);
  });
}

test("a Content-Length client is answered in frames", async () => {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 7, method: "ping" });
  const out = await rawSession(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`, '"id":7');
  const answer = '{"jsonrpc":"2.0","id":7,"result":{}}';
  assert.equal(out, `Content-Length: ${answer.length}\r\n\r\n${answer}`);
});

test("a line over 16 MiB is refused and the next line answered", async () => {
  const big = "{" + " ".repeat(16 * 1024 * 1024) + "}\n";
  const ping = JSON.stringify({ jsonrpc: "2.0", id: 8, method: "ping" }) + "\n";
  const out = await rawSession(big + ping, '"id":8');
  const lines = out.trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(lines[0].error.code, -32600);
  assert.match(lines[0].error.message, /message too large/);
  assert.deepEqual(lines[1], { jsonrpc: "2.0", id: 8, result: {} });
});
