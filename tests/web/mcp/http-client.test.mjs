// The agent tools at /mcp as an MCP client sees them over HTTP: the SDK's
// own Streamable HTTP client against a real orvaned with two music
// libraries. A household member, signed in with an account token (checked
// by a loopback stand-in of the account service), sees the tools and the
// entities of its one library only and may not drive players; the local
// console sees every tool, and its playback command starts a track in an
// open web client. The event stream names the posting endpoint and ends
// when the server stops.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { Orvaned, cleanup, findOnPath, launchChromium, makeClips, tempFolder, waitFor } from "../harness.mjs";
import { AUDIO_FLAGS, MEDIA_TIMEOUT, playerPage } from "../player-rig.mjs";

const binary = process.env.ORVANED;
const dir = tempFolder("orvane-mcp-http-");

const SERVER_ID = "srv-mcp-http";
const MEMBER_TOKEN = "brw_member-robin";
const MEMBER_EMAIL = "robin@example.test";

// One album in each library, each clip its own pitch.
const SHARED = [1, 2].map((n) => ({
  dir: "Harbour Lights/Tide Tables", file: `0${n}.mp3`, title: `Tide Tables ${n}`,
  artist: "Harbour Lights", album: "Tide Tables", track: n, seconds: 6,
}));
const PRIVATE = [1, 2].map((n) => ({
  dir: "Pier Nine/Salt Roads", file: `0${n}.mp3`, title: `Salt Roads ${n}`,
  artist: "Pier Nine", album: "Salt Roads", track: n, seconds: 6,
}));

// The account service's stand-in: the member's token is valid for this
// server, the member owns no server, everything else is acknowledged.
let accounts;
function startAccounts() {
  accounts = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const reply = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      const token = (req.headers.authorization || "").replace(/^Bearer /, "");
      if (req.url === "/api/token/validate") {
        if (token !== MEMBER_TOKEN) return reply(401, { error: "invalid token" });
        return reply(200, {
          active: true, accountId: "acct-robin", subject: "robin", email: MEMBER_EMAIL, serverId: SERVER_ID,
        });
      }
      if (req.url === "/api/servers" && req.method === "GET") return reply(200, { servers: [] });
      return reply(200, {});
    });
  });
  return new Promise((resolve) => accounts.listen(0, "127.0.0.1", () => resolve(accounts.address().port)));
}

let server;
let sharedTracks = [];
let privateTracks = [];
let sharedAlbum = "";
let privateAlbum = "";

async function tracks() {
  const list = await server.must("GET", "/api/entities?type=music.track&limit=50");
  return (Array.isArray(list) ? list : list.items || []).map((t) => t.id);
}
async function albums() {
  const list = await server.must("GET", "/api/entities?type=music.album&limit=50");
  return (Array.isArray(list) ? list : list.items || []).map((t) => t.id);
}

async function addLibrary(name, folder, wantTracks) {
  const lib = await server.must("POST", "/api/libraries", { name, modeId: "music", type: "music", folders: [folder] }, 201);
  await server.must("POST", `/api/libraries/${lib.id}/scan`, undefined, 202);
  await waitFor(`${wantTracks} tracks in the catalogue`, async () => {
    const [t, a] = [await tracks(), await albums()];
    return t.length >= wantTracks && a.length >= wantTracks / 2 ? true : null;
  }, 180_000, 500);
  return lib.id;
}

// Two libraries scanned one after the other (so that each one's entities
// are known), and the member Robin, known by its account's e-mail address,
// who may see and play the first one only.
before(async () => {
  makeClips(join(dir, "shared"), SHARED);
  makeClips(join(dir, "private"), PRIVATE);
  const accountsPort = await startAccounts();
  const origin = `http://127.0.0.1:${accountsPort}`;
  process.env.QUORVEX_ACCOUNT_ORIGIN = origin;
  server = new Orvaned(binary, dir);
  // The server's link to the account service, as a finished link leaves it.
  mkdirSync(join(dir, "data"), { recursive: true });
  writeFileSync(join(dir, "data", "account.json"), JSON.stringify({
    token: "server-credential", origin, serverId: SERVER_ID, linkedAt: "2026-01-01T00:00:00Z",
  }));
  await server.start();

  const sharedLib = await addLibrary("Shared", join(dir, "shared"), SHARED.length);
  sharedTracks = await tracks();
  [sharedAlbum] = await albums();
  await addLibrary("Private", join(dir, "private"), SHARED.length + PRIVATE.length);
  privateTracks = (await tracks()).filter((id) => !sharedTracks.includes(id));
  privateAlbum = (await albums()).find((id) => id !== sharedAlbum);

  const member = await server.must("POST", "/api/users", { displayName: "Robin", role: "member" }, 201);
  await server.must("POST", `/api/users/${member.id}/identities`, { provider: "email", externalId: MEMBER_EMAIL, verified: true }, 201);
  await server.must("PUT", `/api/users/${member.id}/grants`, {
    grants: [{ libraryId: sharedLib, canView: true, canPlay: true }],
  });
});

after(async () => {
  if (server) await server.stop();
  if (accounts) accounts.close();
  delete process.env.QUORVEX_ACCOUNT_ORIGIN;
  cleanup(dir);
});

const memberHeaders = { Authorization: `Bearer ${MEMBER_TOKEN}`, "X-Forwarded-For": "198.51.100.7" };

// An MCP client at /mcp: the member's (its token, and a forwarding header
// so that the loopback peer is not taken for the local console) or the
// console's.
async function connect(asMember) {
  const headers = asMember ? memberHeaders : {};
  const transport = new StreamableHTTPClientTransport(new URL(server.base + "/mcp"), { requestInit: { headers } });
  const client = new Client({ name: "orvane-http-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content.map((c) => c.text).join("");

test("a member's client sees its own library's tools and entities only", async () => {
  const client = await connect(true);
  try {
    assert.deepEqual(await client.ping(), {});
    assert.equal(client.getServerVersion().name, "quorvex");

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    assert.equal(tools.length, 10, names.join(" "));
    assert.ok(!names.includes("playback") && !names.includes("list_players"), names.join(" "));
    const entityTool = tools.find((t) => t.name === "get_entity");
    assert.deepEqual(entityTool.inputSchema, {
      type: "object",
      properties: { id: { type: "string" }, include: { type: "array", items: { type: "string" } } },
      required: ["id"],
    });

    const seen = await client.callTool({ name: "get_entity", arguments: { id: sharedTracks[0] } });
    assert.ok(!seen.isError, text(seen));
    assert.equal(seen.structuredContent.entity.id, sharedTracks[0]);
    assert.equal(JSON.parse(text(seen)).entity.id, sharedTracks[0]);

    const listed = await client.callTool({ name: "search_library", arguments: { type: "music.track", limit: 50 } });
    assert.ok(!listed.isError, text(listed));
    assert.deepEqual(listed.structuredContent.items.map((t) => t.id).sort(), [...sharedTracks].sort());

    // A traversal's answer is a list of paths: text only; from the other
    // library's album nothing is visible.
    const walk = (start) => client.callTool({
      name: "traverse_graph", arguments: { startIds: [start], steps: [{ direction: "either" }], limit: 20 },
    });
    const own = await walk(sharedAlbum);
    assert.ok(!own.isError, text(own));
    assert.equal(own.structuredContent, undefined);
    const paths = JSON.parse(text(own));
    assert.ok(paths.length > 0, text(own));
    assert.ok(paths.every((p) => p.entityIds.every((id) => !privateTracks.includes(id) && id !== privateAlbum)), text(own));
    assert.deepEqual(JSON.parse(text(await walk(privateAlbum))), []);

    await assert.rejects(
      client.callTool({ name: "get_entity", arguments: { id: privateTracks[0] } }),
      /entity not found/);
    await assert.rejects(
      client.callTool({ name: "playback", arguments: { action: "play_now", ids: [sharedTracks[0]] } }),
      /player control is owner-only/);
  } finally {
    await client.close();
  }
});

test("the console's client sees all twelve tools and every library", async () => {
  const client = await connect(false);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 12, tools.map((t) => t.name).join(" "));
    const listed = await client.callTool({ name: "search_library", arguments: { type: "music.track", limit: 50 } });
    assert.equal(listed.structuredContent.items.length, sharedTracks.length + privateTracks.length);
    const seen = await client.callTool({ name: "get_entity", arguments: { id: privateTracks[0] } });
    assert.equal(seen.structuredContent.entity.id, privateTracks[0]);
  } finally {
    await client.close();
  }
});

const noChromium = !findOnPath([process.env.ORVANE_CHROMIUM, "chromium", "chromium-browser"]);

test("the console's playback command starts the track in an open web client", { skip: noChromium && "chromium not found" }, async () => {
  const browser = await launchChromium(server.port, AUDIO_FLAGS);
  const client = await connect(false);
  try {
    const { page } = await playerPage(browser, server, { timeout: MEDIA_TIMEOUT });
    const detail = await server.must("GET", `/api/entities/${sharedTracks[1]}`);
    // The command goes to the clients subscribed at that moment: it is sent
    // again until the page, once its live socket is subscribed, has taken
    // it.
    const title = () => page.evaluate(() => document.querySelector("#transport .transport-title")?.textContent);
    await waitFor("the track named in the web client's transport bar", async () => {
      const played = await client.callTool({ name: "playback", arguments: { action: "play_now", ids: [sharedTracks[1]] } });
      assert.ok(!played.isError, text(played));
      return (await title()) === detail.entity.attrs.title ? true : null;
    }, MEDIA_TIMEOUT, 500);
    await page.waitForFunction(() => window.__played.some((e) => !e.paused && e.currentTime > 0.3));
  } finally {
    await client.close();
    await browser.close();
  }
});

test("plain HTTP: notifications, batches and the event stream", async () => {
  const post = (body) => fetch(server.base + "/mcp", {
    method: "POST", headers: { "Content-Type": "application/json" }, body,
  });
  const note = await post(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
  assert.equal(note.status, 202);
  assert.equal(await note.text(), "");
  const batch = await post(JSON.stringify([{ jsonrpc: "2.0", id: 1, method: "ping" }, { jsonrpc: "2.0", id: 2, method: "ping" }]));
  assert.equal(batch.status, 400);
  assert.deepEqual(await batch.json(), { jsonrpc: "2.0", error: { code: -32700, message: "parse error" } });
  const other = await fetch(server.base + "/mcp", { method: "DELETE" });
  assert.equal(other.status, 405);

  // The stream names the endpoint at once and ends when the server stops.
  // It is the member's: the SDK's console clients above closed their
  // streams without a reset, and the server frees such a place only when
  // a keep-alive to the gone client fails.
  const stream = await fetch(server.base + "/mcp", {
    headers: { Accept: "text/event-stream", ...memberHeaders },
  });
  assert.equal(stream.status, 200);
  assert.equal(stream.headers.get("content-type"), "text/event-stream");
  const reader = stream.body.getReader();
  const decoder = new TextDecoder();
  let got = "";
  while (!got.includes("\n\n")) {
    const { value, done } = await reader.read();
    assert.ok(!done, "the stream ended before its first event");
    got += decoder.decode(value, { stream: true });
  }
  assert.equal(got, "event: endpoint\ndata: /mcp\n\n");
  const stopped = server.stop();
  for (;;) {
    const { done } = await reader.read().catch(() => ({ done: true }));
    if (done) break;
  }
  await stopped;
  server = null;
});
