// The pairing gate on the page's own origin, over a fake server and
// document: who gets in, the one pairing card, a rejected code, and a page
// the service worker served while the server is down.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

const json = (status, body) => ({
  status,
  statusText: "",
  headers: { get: (k) => (k.toLowerCase() === "content-type" ? "application/json" : null) },
  text: async () => JSON.stringify(body),
});

let routes = {};
const sent = [];
globalThis.fetch = async (url, opts) => {
  sent.push({ url, opts });
  const answer = routes[url];
  if (!answer) return json(404, { error: "not found" });
  return typeof answer === "function" ? answer(opts) : answer;
};
globalThis.localStorage = new MemoryStorage({ "quorvex.token": "left-by-an-older-client" });
globalThis.location = { href: "http://orvane.test:8080/", origin: "http://orvane.test:8080", hostname: "orvane.test", reload: () => {} };
globalThis.history = { state: null, replaceState: () => {} };
// Newer Node releases define navigator themselves, read-only.
Object.defineProperty(globalThis, "navigator", { value: { serviceWorker: { controller: null } }, configurable: true, writable: true });
globalThis.addEventListener = () => {};
globalThis.removeEventListener = () => {};

const { ensureSession } = await import("../../../web/shell/auth.js");
const { setServerBaseURL } = await import("../../../web/data/api.js");

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));
const healthy = json(200, { ok: true });
let doc;

async function gate() {
  let ready = 0;
  await ensureSession(() => ready++);
  await settle();
  return ready;
}

beforeEach(() => {
  doc = installFakeDocument();
  sent.length = 0;
  globalThis.navigator.serviceWorker.controller = null;
});

describe("pairing gate", () => {
  it("lets the local console and a missing session route in, and drops stored tokens", async () => {
    routes = { "/api/health": healthy, "/api/session": json(200, { local: true, session: null }) };
    assert.equal(await gate(), 1);
    assert.equal(doc.getElementById("pair-gate"), null);
    assert.equal(globalThis.localStorage.getItem("quorvex.token"), null);
    assert.ok(sent.every((s) => !s.opts.headers.Authorization));
    routes = { "/api/health": healthy };
    assert.equal(await gate(), 1);
  });

  it("shows one pairing card without a session and keeps it on a rejected code", async () => {
    routes = {
      "/api/health": healthy,
      "/api/session": json(401, { error: "no session" }),
      "/api/pair/claim": json(401, { error: "invalid pairing code" }),
    };
    assert.equal(await gate(), 0);
    assert.equal(doc.querySelectorAll("#pair-gate").length, 1);
    const input = doc.querySelector(".pair-code");
    const button = doc.querySelector("#pair-gate .btn.primary");
    button.click();
    assert.equal(doc.querySelector(".pair-status").textContent, "Enter the code shown on the server console.");
    input.value = "1234";
    button.click();
    await settle();
    assert.equal(doc.querySelectorAll("#pair-gate").length, 1);
    assert.equal(doc.querySelector(".pair-status").textContent, "That code was rejected. Try again.");
    assert.equal(globalThis.localStorage.getItem("quorvex.token"), null);
    const claim = sent.find((s) => s.url === "/api/pair/claim");
    assert.equal(claim.opts.body, JSON.stringify({ code: "1234" }));
  });

  it("enters after a good code without keeping the token", async () => {
    let paired = false;
    routes = {
      "/api/health": healthy,
      "/api/session": () => (paired ? json(200, { local: false, session: { id: "s" } }) : json(401, {})),
      "/api/pair/claim": () => {
        paired = true;
        return json(200, { token: "device-token", device: {} });
      },
    };
    let reloaded = 0;
    globalThis.location.reload = () => reloaded++;
    await gate();
    doc.querySelector(".pair-code").value = "4321";
    doc.querySelector("#pair-gate .btn.primary").click();
    await settle();
    assert.equal(doc.getElementById("pair-gate"), null);
    assert.equal(reloaded, 1);
    assert.equal(globalThis.localStorage.getItem("quorvex.token"), null);
  });

  it("opens offline only for a page the service worker served", async () => {
    routes = { "/api/health": () => Promise.reject(new TypeError("Failed to fetch")) };
    assert.equal(await gate(), 0);
    assert.ok(doc.getElementById("pair-gate"), "a page without the worker asks where the server is");
    doc = installFakeDocument();
    globalThis.navigator.serviceWorker.controller = {};
    assert.equal(await gate(), 1);
    assert.equal(doc.getElementById("pair-gate"), null);
    routes = { "/api/health": json(200, { service: "something else" }) };
    doc = installFakeDocument();
    assert.equal(await gate(), 0, "an answer that is not ours still asks");
  });
});

describe("pairing and connect cards", () => {
  const unpaired = () => ({
    "/api/health": healthy,
    "/api/session": json(401, { error: "no session" }),
    "/api/pair/claim": json(401, { error: "invalid pairing code" }),
  });

  it("takes the code as capital letters and digits, eight at most", async () => {
    routes = unpaired();
    await gate();
    const input = doc.querySelector(".pair-code");
    const want = {
      type: "text",
      inputmode: null,
      autocapitalize: "characters",
      maxlength: "8",
      autocomplete: "one-time-code",
    };
    for (const [name, value] of Object.entries(want)) {
      assert.equal(input.getAttribute(name), value, name);
    }
    assert.match(input.getAttribute("placeholder"), /^[0-9ABCDEFGHJKMNPQRSTVWXYZ]{8}$/);
  });

  it("upper-cases what is typed and what is sent", async () => {
    const cases = [
      { typed: "ab12cd34", shown: "AB12CD34", sent: "AB12CD34" },
      { typed: " 7hj0km9z ", shown: " 7HJ0KM9Z ", sent: "7HJ0KM9Z" },
      { typed: "QRST5678", shown: "QRST5678", sent: "QRST5678" },
    ];
    for (const c of cases) {
      doc = installFakeDocument();
      sent.length = 0;
      routes = unpaired();
      await gate();
      const input = doc.querySelector(".pair-code");
      input.value = c.typed;
      input.oninput({ target: input });
      assert.equal(input.value, c.shown, c.typed);
      doc.querySelector("#pair-gate .btn.primary").click();
      await settle();
      const claim = sent.find((s) => s.url === "/api/pair/claim");
      assert.equal(claim.opts.body, JSON.stringify({ code: c.sent }), c.typed);
    }
  });

  it("says when an address does not answer as an Orvane server", async () => {
    const foreign = json(200, { service: "something else" });
    routes = { "/api/health": foreign, "http://orvane.test:8080/api/health": foreign };
    assert.equal(await gate(), 0);
    try {
      const [address] = doc.querySelectorAll(".pair-code");
      address.value = "http://orvane.test:8080";
      doc.querySelector("#pair-gate .btn.primary").click();
      await settle();
      assert.equal(doc.querySelector(".pair-status").textContent, "That URL does not look like an Orvane server.");
    } finally {
      setServerBaseURL("");
    }
  });
});
