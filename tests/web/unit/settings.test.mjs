// The Settings page: support-bundle file names from Content-Disposition,
// section slugs, grant changes, the status lines, the unavailable cards,
// and a page load on a fake document against answers where some reads are
// refused or not built.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";
import { deferred, settle } from "./virtual-clock.mjs";

globalThis.localStorage = new MemoryStorage();
const s = await import("../../../web/pages/settings/settings.js");

beforeEach(() => installFakeDocument());

describe("support bundle file names", () => {
  it("takes the header's name, cleaned for saving", () => {
    const long = "a".repeat(130);
    const cases = [
      ['attachment; filename="orvane-support-20261219T170000Z.zip"', "orvane-support-20261219T170000Z.zip"],
      ["attachment; filename=bare-name.zip", "bare-name.zip"],
      // The extended form wins over the plain one, percent-decoded.
      [`attachment; filename="plain.zip"; filename*=UTF-8''%C3%A9t%C3%A9%20report.zip`, "été report.zip"],
      [`attachment; filename*=UTF-8'en'caf%C3%A9`, "café.zip"],
      // A broken extended form leaves the plain one.
      [`attachment; filename*=UTF-8''%E0%A4%A; filename="fallback.zip"`, "fallback.zip"],
      // Backslash escapes in the quoted form.
      ['attachment; filename="say \\"hi\\".zip"', "say _hi_.zip"],
      // Only the last path component, wherever the separators point.
      ['attachment; filename="../x"', "x.zip"],
      ['attachment; filename="..\\\\..\\\\win\\\\evil.zip"', "evil.zip"],
      [`attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd`, "passwd.zip"],
      // Characters file systems refuse, control characters included.
      ['attachment; filename="a<b>c:d|e?f*g.zip"', "a_b_c_d_e_f_g.zip"],
      [`attachment; filename*=UTF-8''tab%09and%0Anewline.zip`, "tab_and_newline.zip"],
      // Leading dots, trailing dots and spaces; ".zip" in any case.
      ['attachment; filename="...hidden. . "', "hidden.zip"],
      ['attachment; filename="REPORT.ZIP"', "REPORT.ZIP"],
      // 130 characters: cut to 116 and ".zip" added.
      [`attachment; filename="${long}"`, "a".repeat(116) + ".zip"],
      [`attachment; filename="${"b".repeat(115)}. . . .zip.txt"`, "b".repeat(115) + ".zip"],
      // No usable name.
      ["attachment", s.DEFAULT_BUNDLE_NAME],
      ["", s.DEFAULT_BUNDLE_NAME],
      [null, s.DEFAULT_BUNDLE_NAME],
      ['attachment; filename="..."', s.DEFAULT_BUNDLE_NAME],
      ['attachment; filename="dir/"', s.DEFAULT_BUNDLE_NAME],
    ];
    for (const [header, want] of cases) assert.equal(s.bundleFileName(header), want, String(header));
  });

  it("never gives a name longer than 120 characters", () => {
    for (const n of [119, 120, 121, 200]) {
      const name = s.cleanBundleFileName("x".repeat(n) + ".zip");
      assert.ok([...name].length <= 120, `${n}: ${name.length}`);
      assert.match(name, /\.zip$/);
    }
  });
});

describe("section slugs", () => {
  it("lower-cases and joins runs of other characters with one dash", () => {
    const cases = [
      ["Server connection", "server-connection"],
      ["Network shares (SMB)", "network-shares-smb"],
      ["Users & Sharing", "users-sharing"],
      ["Import from Plex or Roon", "import-from-plex-or-roon"],
      ["  --Odd__Title!! ", "odd-title"],
    ];
    for (const [title, want] of cases) assert.equal(s.settingsSlug(title), want);
  });
});

describe("library grants", () => {
  const base = [
    { libraryId: "a", canView: true, canPlay: true, canDownload: false, allowTranscode: true, maxQuality: "720p" },
    { libraryId: "b", canView: true, canPlay: false, canDownload: true, allowTranscode: false, maxQuality: "original" },
  ];
  it("changes one library's grant with the view and play rules", () => {
    const cases = [
      // Clearing view clears play.
      ["a", "canView", false, { canView: false, canPlay: false }],
      // Setting play sets view.
      ["b", "canPlay", true, { canView: true, canPlay: true }],
      ["a", "maxQuality", "480p", { canView: true, canPlay: true, maxQuality: "480p" }],
      // A library without a grant starts from the defaults.
      ["c", "canDownload", true, { canView: false, canPlay: false, canDownload: true, allowTranscode: true, maxQuality: "original" }],
      ["c", "canPlay", true, { canView: true, canPlay: true, canDownload: false, allowTranscode: true }],
    ];
    for (const [lib, field, value, want] of cases) {
      const next = s.changedGrants(base, lib, field, value);
      const grant = next.find((g) => g.libraryId === lib);
      for (const [k, v] of Object.entries(want)) assert.equal(grant[k], v, `${lib} ${field}=${value}: ${k}`);
      // Every other grant is sent unchanged, and the input is not touched.
      for (const g of base) if (g.libraryId !== lib) assert.deepEqual(next.find((x) => x.libraryId === g.libraryId), g);
      assert.equal(next.length, lib === "c" ? 3 : 2);
    }
    assert.equal(base[0].canView, true);
  });
});

describe("status lines", () => {
  const at = "2026-12-19T03:00:00Z";
  const local = new Date(at).toLocaleString();
  it("says what the metadata upkeep does", () => {
    const cases = [
      [{}, "No maintenance run yet."],
      [{ lastError: "disk full", pending: 3 }, "Last run failed: disk full"],
      [{ running: true, queueRunning: 2, pending: 5, failed: 1, providerRetriesDue: 4 },
        "Selecting catalog metadata work · 2 refreshing · 5 pending · 1 failed · 4 provider retries due"],
      [{ lastRunAt: at, lastQueued: 9, lastMissingArtwork: 0, lastMissingDescription: 4 }, `Last run ${local} · 9 selected (4 descriptions)`],
      [{ lastQueued: 3, lastMissingArtwork: 2, lastMissingDescription: 1 }, "3 selected (2 artwork, 1 descriptions)"],
      [{ mode: "scheduled", nextRunAt: at }, `Next window ${local}`],
      [{ mode: "off", nextRunAt: at }, "No maintenance run yet."],
    ];
    for (const [mm, want] of cases) assert.equal(s.maintenanceStatusLine(mm), want, JSON.stringify(mm));
  });

  it("shows a pass started by hand with the status read after it", () => {
    const status = { mode: "off", lastRunAt: at, lastQueued: 2, lastMissingArtwork: 1 };
    const cases = [
      [{ run: { queued: 3 }, status }, `Queued 3 items. Last run ${local} · 2 selected (1 artwork)`],
      [{ run: { queued: 0 }, status: { mode: "off" } }, "No eligible metadata work found. No maintenance run yet."],
      [{ run: { queued: 4 } }, "Queued 4 items."],
      [null, "No eligible metadata work found."],
    ];
    for (const [answer, want] of cases) assert.equal(s.maintenancePassLine(answer), want, JSON.stringify(answer));
  });

  it("reads the enrichment mode from the older flag", () => {
    const cases = [[{ mode: "continuous" }, "continuous"], [{ enabled: false }, "off"], [{ enabled: true }, "scheduled"], [{ mode: "weird" }, "scheduled"]];
    for (const [mm, want] of cases) assert.equal(s.maintenanceMode(mm), want);
  });

  it("times tasks and scans", () => {
    assert.equal(s.taskTiming({ lastRunAt: at, nextRunAt: at }), `Last ${local} · Next ${local}`);
    assert.equal(s.taskTiming({ trigger: "startup" }), "Next app start");
    assert.equal(s.taskTiming({}), "Pending first run");
    assert.equal(s.scanStatusLine({ mode: "daily", lastRunAt: at, nextRunAt: at }), `Last scan ${local} · Next scan ${local}`);
    assert.equal(s.scanStatusLine({ mode: "off", nextRunAt: at }), "No scheduled scan yet.");
    assert.equal(s.scanMode({ mode: "weekly" }), "off");
  });

  it("reads a health report answer", () => {
    assert.equal(s.reportLine({}), null);
    const r = s.reportLine({ report: { status: "warning", version: "1.2", generatedAt: at, checks: [{ id: "db" }] }, uploaded: false });
    assert.deepEqual(r, { text: `WARNING · 1.2 · ${local} · saved locally`, tone: "warn", checks: [{ id: "db" }] });
    assert.equal(s.reportLine({ latest: { status: "pass" }, uploaded: true }).text, "PASS · uploaded");
    const tones = [["pass", false, "good"], ["warning", false, "warn"], ["skip", true, "warn"], ["skip", false, "bad"], ["fail", true, "bad"]];
    for (const [st, check, want] of tones) assert.equal(s.statusTone(st, check), want, st);
  });
});

describe("unavailable cards", () => {
  it("names the console for refusals and the build for missing features", () => {
    const err = (message, status) => Object.assign(new Error(message), { status });
    const cases = [
      [err("settings are restricted to the local console", 403), s.CONSOLE_SENTENCE, "settings are restricted to the local console"],
      [err("not implemented", 501), s.NOT_IN_BUILD, "not implemented"],
      [err("", 500), null, "Settings unavailable."],
    ];
    for (const [e, subtitle, message] of cases) {
      const card = s.unavailableCard("Network shares (SMB)", e);
      assert.equal(card.id, "settings-network-shares-smb");
      assert.equal(card.getAttribute("data-focus-container"), "settings:network-shares-smb");
      const sub = card.querySelector(".settings-card-subtitle");
      assert.equal(sub ? sub.textContent : null, subtitle);
      assert.equal(card.querySelector(".settings-unavailable-message").textContent, message);
    }
    assert.equal(s.failureText(err("not implemented", 501), "x"), "not implemented. Not available in this build.");
    assert.equal(s.failureText(err("", 400), "Could not save scan schedule"), "Could not save scan schedule");
  });
});

describe("page load", () => {
  // Answers by path; a status other than 200 answers {"error": text}.
  function serve(routes) {
    const asked = [];
    globalThis.fetch = async (url, init = {}) => {
      const path = String(url).replace(/^https?:\/\/[^/]+/, "");
      asked.push(`${init.method || "GET"} ${path}`);
      const [status, body] = routes[path.split("?")[0]] || [404, "not found"];
      const text = status === 200 ? JSON.stringify(body) : JSON.stringify({ error: body });
      return { status, statusText: "", ok: status < 300, headers: { get: (h) => (/content-type/i.test(h) ? "application/json" : null) }, text: async () => text };
    };
    return asked;
  }

  it("reads its answers at once and replaces only the failed sections; a service the server does not offer is not asked and has no section", async () => {
    const asked = serve({
      "/api/settings": [403, "settings are restricted to the local console"],
      "/api/smb/shares": [403, "SMB configuration is restricted to the local console"],
      "/api/profiles": [200, { profiles: [{ id: "default", name: "Default" }, { id: "p2", name: "Kids", hasPin: true }], active: "default" }],
      "/api/plugins": [200, { plugins: [] }],
      "/api/sharing": [200, { libraries: [{ id: "l1", name: "Music" }], users: [{ user: { id: "o", role: "owner" } }], invitations: [] }],
      "/api/import/status": [501, "not implemented"],
      "/api/remote-access": [200, { enabled: false }],
      "/api/access/audit": [500, "audit down"],
      "/api/account/steam/friends": [404, "not found"],
      "/api/health-report": [503, "health reporting unavailable"],
    });
    const mount = document.createElement("div");
    document.body.appendChild(mount);
    await s.renderSettings(mount, { controllerInput: null });
    // The health answer is refused: no optional service is taken as offered.
    assert.deepEqual(asked.filter((a) => /import|steam|health-report/.test(a)), [], "no optional service is asked");
    assert.equal(asked.filter((a) => a !== "GET /api/health").length, 7, asked.join(", "));
    const sections = mount.querySelectorAll(".settings-section").map((n) => [n.id, n.classList.contains("settings-unavailable")]);
    assert.deepEqual(sections, [
      ["settings-server-connection", false],
      ["settings-remote-access", false],
      ["settings-library-metadata", true],
      ["settings-album-and-track-versions", true],
      ["settings-library-scan", true],
      ["settings-controller-input", false],
      ["settings-support-bundle", false],
      ["settings-plugins", false],
      ["settings-optional-provider-boosts", true],
      ["settings-network-shares-smb", true],
      ["settings-users-sharing", false],
      ["settings-profiles", false],
    ]);
    const text = (sel) => mount.querySelector(sel).textContent;
    assert.match(text("#settings-library-scan"), /local console\.settings are restricted to the local console$/);
    // A failed audit read counts as no entries; remote access still shows.
    assert.match(text("#settings-remote-access"), /Disabled.*No remote playback decisions recorded yet\./);
    assert.match(text("#settings-users-sharing"), /No members yet\./);
    assert.match(text("#settings-controller-input"), /Last input: unavailable · Action: None yet/);
    // The default profile cannot be deleted, the active one not switched to.
    const buttons = (id) => mount.querySelector(`[data-profile-id="${id}"]`).querySelectorAll("button").map((b) => b.textContent);
    assert.deepEqual(buttons("default"), []);
    assert.deepEqual(buttons("p2"), ["Switch to", "Delete"]);
  });

  it("reports a failed support bundle by the server's words and ignores presses meanwhile", async () => {
    const json = (status, body) => ({ status, statusText: "Bad Gateway", ok: false, headers: { get: () => null }, text: async () => body });
    const cases = [
      [json(500, JSON.stringify({ error: "could not generate support bundle" })), "Support bundle failed: could not generate support bundle"],
      [json(502, "<html>proxy</html>"), "Support bundle failed: 502 Bad Gateway"],
      [
        { status: 200, ok: true, headers: { get: () => 'attachment; filename="b.zip"' }, blob: async () => ({ size: 0 }) },
        "Support bundle failed: The server returned an empty support bundle",
      ],
    ];
    for (const [answer, want] of cases) {
      installFakeDocument();
      serve({});
      const mount = document.createElement("div");
      document.body.appendChild(mount);
      await s.renderSettings(mount, {});
      const gate = deferred();
      let bundleCalls = 0;
      const pageFetch = globalThis.fetch;
      globalThis.fetch = async (url, init) => {
        if (!String(url).endsWith("/api/support-bundle")) return pageFetch(url, init);
        bundleCalls++;
        assert.equal(init.method, "POST");
        await gate.promise;
        return answer;
      };
      const button = mount.querySelectorAll("#settings-support-bundle button").find((b) => b.textContent === "Download support bundle");
      const status = mount.querySelector("#settings-support-bundle .settings-status");
      button.click();
      button.click();
      assert.equal(status.textContent, "Collecting diagnostics and preparing the ZIP...");
      gate.resolve();
      await settle();
      assert.equal(bundleCalls, 1);
      assert.equal(status.textContent, want);
      assert.equal(status.classList.contains("bad"), true);
      assert.equal(document.getElementById("toast").textContent, "Error: " + want.slice("Support bundle failed: ".length));
    }
  });

  it("redraws the controller panel on its status event until the panel has left", async () => {
    serve({});
    const listeners = new Set();
    let status = { source: "", action: "", gamepads: [] };
    const controllerInput = {
      status: () => status,
      addEventListener: (type, fn) => type === "controllerstatuschange" && listeners.add(fn),
      removeEventListener: (type, fn) => listeners.delete(fn),
    };
    const fire = () => [...listeners].forEach((fn) => fn());
    const mount = document.createElement("div");
    document.body.appendChild(mount);
    await s.renderSettings(mount, { controllerInput });
    const panel = () => mount.querySelector("#settings-controller-input").textContent;
    assert.match(panel(), /Status: No gamepad detected.*Connect a controller.*Last input: unknown · Action: None yet/);
    status = { source: "gamepad", action: "select", gamepads: [{ id: "Pad", mapping: "standard", buttons: new Array(17), axes: [0, 0, 0, 0] }] };
    fire();
    assert.match(panel(), /Status: 1 gamepad detected.*Pad · standard · 17 buttons \/ 4 axes.*Last input: gamepad · Action: select/);
    assert.equal(listeners.size, 1);
    mount.remove();
    fire();
    assert.equal(listeners.size, 0);
  });
  it("asks and shows the optional services the health answer names", async () => {
    const asked = serve({
      "/api/health": [200, { ok: true, services: ["healthReport", "import", "steamFriends"] }],
      "/api/import/status": [501, "not implemented"],
      "/api/account/steam/friends": [200, { friends: [] }],
      "/api/health-report": [404, "no health report available"],
    });
    const mount = document.createElement("div");
    document.body.appendChild(mount);
    await s.renderSettings(mount, { controllerInput: null });
    for (const route of ["GET /api/import/status", "GET /api/account/steam/friends", "GET /api/health-report"]) assert.ok(asked.includes(route), route);
    const ids = mount.querySelectorAll(".settings-section").map((n) => n.id);
    assert.ok(ids.includes("settings-reliability") && ids.includes("settings-import-from-plex-or-roon"), ids.join(", "));
    assert.match(mount.querySelector("#settings-import-from-plex-or-roon").textContent, /Not available in this build\.not implemented$/);
  });

});
