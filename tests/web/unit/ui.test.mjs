// DOM helpers, cards and track rows, on a fake document: the element
// builder stays text-only, names and durations display as users expect,
// and track rows act on the row that is playing.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const ui = await import("../../../web/ui/ui.js");
const rows = await import("../../../web/ui/trackrow.js");

let doc;
beforeEach(() => {
  doc = installFakeDocument();
});

describe("element builder", () => {
  it("keeps text as text and drops script-carrying attributes", () => {
    const title = "<img src=x onerror=alert(1)>";
    const node = ui.el(
      "div",
      { class: "card", onclick: "alert(1)", onmouseover: null, srcdoc: "<b>x</b>", hidden: false, title },
      [title, 3, null, false, [ui.el("span", null, "inner")]],
    );
    assert.equal(node.className, "card");
    assert.equal(node.onclick, undefined);
    assert.equal(node.hasAttribute("onclick"), false);
    assert.equal(node.hasAttribute("srcdoc"), false);
    assert.equal(node.hasAttribute("hidden"), false);
    assert.equal(node.getAttribute("title"), title);
    assert.equal(node.childNodes[0].nodeType, 3);
    assert.equal(node.textContent, title + "3inner");
    const handler = () => {};
    assert.equal(ui.el("button", { onClick: handler }).onclick, handler);
  });

  it("passes URL attributes through safeURL and opens links without opener or referrer", () => {
    const cases = [
      ["https://example.com/a", true],
      ["/artwork/x?w=320", true],
      ["#/entity/x", true],
      ["javascript:alert(1)", false],
      [" JaVa\tScRiPt:alert(1)", false],
      ["vbscript:msgbox", false],
      ["data:text/html,<script>alert(1)</script>", false],
      ["data:image/png;base64,AAAA", true],
      ["data:image/svg+xml;charset=utf-8,%3Csvg%3E", true],
      ["blob:https://x/1", true],
      ["mailto:a@b.c", true],
      ["", false],
    ];
    for (const [url, ok] of cases) {
      assert.equal(ui.safeURL(url) !== "", ok, url);
      const a = ui.el("a", { href: url });
      assert.equal(a.hasAttribute("href"), ok, url);
      const img = ui.el("img", { src: url });
      assert.equal(img.hasAttribute("src"), ok, url);
    }
    const link = ui.el("a", { href: "https://example.com", rel: "external", target: "_blank" });
    assert.deepEqual(link.getAttribute("rel").split(" ").sort(), ["external", "noopener", "noreferrer"]);
  });

  it("builds service links that leave the page safely", () => {
    const link = ui.serviceLink({ provider: "discogs", url: "javascript:alert(1)", label: "Discogs page" });
    assert.equal(link.hasAttribute("href"), false);
    const ok = ui.serviceLink({ provider: "nope", url: "https://example.com/artist" }, true);
    assert.equal(ok.getAttribute("href"), "https://example.com/artist");
    assert.match(ok.getAttribute("rel"), /noopener/);
    assert.match(ok.getAttribute("rel"), /noreferrer/);
    assert.equal(ok.getAttribute("target"), "_blank");
    assert.equal(ok.className, "service-chip compact");
    assert.equal(ok.title, "Official homepage");
  });
});

describe("names", () => {
  it("displays names and kinds", () => {
    const cases = [
      [ui.safeDisplayName("   ", ""), ""],
      [ui.safeDisplayName("0123456789abcdef"), "Untitled"],
      [ui.safeDisplayName("123e4567-e89b-12d3-a456-426614174000", "Unknown"), "Unknown"],
      [ui.safeDisplayName("  Kind   of  Blue "), "Kind of Blue"],
      [ui.safeDisplayName("cafe"), "cafe"],
      [ui.entityDisplayName({ type: "tv.episode", attrs: { episode: 4 } }), "Episode 4"],
      [ui.entityDisplayName({ type: "tv.episode", attrs: { scanTitle: "Pilot", episode: 1 } }), "Pilot"],
      [ui.entityDisplayName({ type: "music.album", sortName: "Abbey Road", canonicalName: "x" }), "Abbey Road"],
      [ui.entityDisplayName({ type: "music.album", canonicalName: "0123456789abcdef0123" }), "Untitled"],
      [ui.humanKind("music.album"), "Album"],
      [ui.humanKind(""), ""],
    ];
    cases.forEach(([got, want], i) => assert.equal(got, want, "case " + i));
  });
});

describe("durations and audio details", () => {
  it("reads and formats durations", () => {
    const cases = [
      [{ duration: 245000 }, 245],
      [{ duration: 245 }, 245],
      [{ runtime: 3 }, 180],
      [{ durationMs: 1500 }, 1.5],
      [{ durationSec: 61, audioFeatures: { duration_sec: 62 } }, 62],
      [{}, 0],
    ];
    for (const [attrs, want] of cases) assert.equal(rows.durationSeconds(attrs), want, JSON.stringify(attrs));
    assert.deepEqual([0, 59.6, 61, 3725].map(rows.fmtDuration), ["", "1:00", "1:01", "1:02:05"]);
    assert.equal(rows.formatAudioMeta({ bpm: 127.6, key: "A", scale: "minor", loudness_lufs: -9.04 }), "128 BPM · A min 8A · -9.0 LUFS");
  });

  it("rounds every length to whole seconds, halves up", () => {
    const cases = [
      [1.5, "0:02"],
      [1.49, "0:01"],
      [59.5, "1:00"],
      [59.49, "0:59"],
      [0.5, "0:01"],
      [0.49, ""],
      [3599.5, "1:00:00"],
      ["61.5", "1:02"],
      [NaN, ""],
      [-3, ""],
    ];
    for (const [seconds, want] of cases) assert.equal(rows.fmtDuration(seconds), want, String(seconds));
  });

  it("maps entities to track records", () => {
    const t = rows.trackFromEntity(
      { id: "t1", type: "music.track", canonicalName: "c", attrs: { ext: "FLAC", subsong: "2", audioFeatures: { bpm: 90 } }, features: { energy: 1 } },
      [{ entity: { id: "ar", type: "music.artist", canonicalName: "Nina" } }, { id: "al", type: "music.album", attrs: { title: "Live" } }],
    );
    assert.equal(t.title, "c");
    assert.equal(t.artist, "Nina");
    assert.equal(t.artistId, "ar");
    assert.equal(t.album, "Live");
    assert.equal(t.albumId, "al");
    assert.equal(t.ext, "flac");
    assert.equal(t.subsong, 2);
    assert.deepEqual(t.features, { bpm: 90, energy: 1 });
    assert.equal(rows.trackFromEntity({ id: "m", type: "movies.movie" }, "not a list").video, true);
  });
});

describe("track rows", () => {
  const entity = (ext, extra = {}) => ({ id: "t1", type: "music.track", attrs: { title: "Song", ext, artist: "Guest", ...extra } });

  it("styles chiptune formats and credits guest performers", () => {
    const vgz = rows.trackRow(entity("vgz"));
    assert.ok(vgz.querySelector(".fmt-tag").classList.contains("chip-fmt"));
    assert.equal(vgz.querySelector(".fmt-tag").textContent, "VGZ");
    const flac = rows.trackRow(entity("flac"));
    assert.ok(!flac.querySelector(".fmt-tag").classList.contains("chip-fmt"));
    const guest = rows.trackRow(entity("flac"), { albumArtist: "Host" });
    assert.equal(guest.querySelector(".tsub").textContent, "Performed by Guest");
    const same = rows.trackRow(entity("flac"), { albumArtist: "  guest " });
    assert.equal(same.querySelector(".tsub").textContent, "FLAC");
  });

  it("toggles pause on the playing row and plays the queue from any other", () => {
    const calls = [];
    const ctx = {
      playQueue: (q, i, o) => calls.push(["queue", q.length, i, o.source]),
      togglePlayPause: () => calls.push(["toggle"]),
    };
    const queue = [entity("flac"), { ...entity("mp3"), id: "t2" }];
    const row = rows.trackRow(queue[1], { ctx, queueEntities: queue, index: 1 });
    row.click();
    row.classList.add("playing");
    row.click();
    assert.deepEqual(calls, [["queue", 2, 1, "play_now"], ["toggle"]]);
    assert.equal(row.getAttribute("data-track"), "t2");
    assert.equal(row.querySelector(".tnum").textContent, "2");
  });

  it("keeps clicks inside the menu away from the row", () => {
    const calls = [];
    const row = rows.trackRow(entity("flac", { albumId: "al" }), { ctx: { playQueue: () => calls.push("row"), go: (h) => calls.push(h) } });
    const items = row.querySelectorAll(".menu-item");
    assert.deepEqual(items.map((b) => b.textContent), ["Play", "Play next", "Add to queue", "Add to playlist", "Go to album"]);
    items[4].click();
    assert.deepEqual(calls, ["#/entity/al"]);
  });
});

describe("cards, artwork and states", () => {
  it("builds release cards as buttons only when live and openable", () => {
    let opened = 0;
    const live = ui.releaseCard({ id: "a", type: "music.album", attrs: { title: "<b>Album</b>" } }, { onOpen: () => opened++, subtitle: "Artist" });
    assert.equal(live.tagName, "BUTTON");
    assert.equal(live.querySelector(".card-title").textContent, "<b>Album</b>");
    live.click();
    assert.equal(opened, 1);
    const ghost = ui.releaseCard({ id: "a", type: "music.album" }, { live: false, onOpen: () => opened++, artistName: "Nina" });
    assert.equal(ghost.tagName, "DIV");
    assert.ok(ghost.classList.contains("ghost"));
    assert.equal(ghost.title, "You don't have anything by Nina in your library.");
  });

  it("names artwork sources", () => {
    const cases = [
      [{ uri: "https://upload.wikimedia.org/a.jpg" }, "Wikimedia Commons"],
      [{ source: "wikipedia" }, "Wikipedia"],
      [{ uri: "https://coverartarchive.org/release/x/front" }, "MusicBrainz"],
      [{ source: "enrich", uri: "https://www.example.org/p.jpg" }, "example.org"],
      [{ source: "local_sidecar-file" }, "Local Sidecar File"],
      [{ uri: "file:///music/cover.jpg" }, "Local artwork"],
      [{}, "Artwork"],
    ];
    for (const [art, want] of cases) assert.equal(ui.artworkSourceName(art), want, JSON.stringify(art));
    const long = "x".repeat(120);
    assert.equal(ui.artworkCaption({ source: "discogs", description: long }).length, "Discogs · ".length + 92);
    assert.equal(ui.artworkCaption({ source: "discogs", author: "Ann", date: "1999", title: "Front" }, true), "Discogs · Front · by Ann · 1999");
    assert.equal(ui.isLogoArtwork({ uri: "https://x/hdmusiclogo/a.png" }), true);
    assert.equal(ui.isGalleryArtwork({ kind: "fanart", width: 1920, height: 150 }), false);
    assert.equal(ui.isGalleryArtwork({ kind: "fanart", width: 1920, height: 1080 }), true);
  });

  it("draws brand icons with the mark sized to its length", () => {
    assert.equal(ui.serviceBrand("nothing").label, "Official homepage");
    const svg = (p) => decodeURIComponent(ui.serviceIconData(p).split(",")[1]);
    assert.match(svg("discogs"), /font-size="28"[^>]*>D</);
    assert.match(svg("deezer"), /font-size="22"/);
    assert.match(svg("imdb"), /font-size="18"/);
    assert.match(svg("discogs"), /fill="#f5df2e"/);
  });

  it("shows errors with their message and one toast at a time", () => {
    const node = ui.errorState(new Error("boom"), { actions: [{ label: "Retry", primary: true, onclick: () => {} }] });
    assert.equal(node.querySelector(".state-title").textContent, "Something went wrong");
    assert.equal(node.querySelector(".state-body").textContent, "boom");
    assert.equal(node.querySelector(".btn.primary").textContent, "Retry");
    ui.toast("one");
    ui.toast("two");
    assert.equal(doc.querySelectorAll("#toast").length, 1);
    assert.equal(doc.getElementById("toast").textContent, "two");
  });
});

describe("client sources", () => {
  it("never write markup into the page", () => {
    const root = join(fileURLToPath(new URL("../../../web", import.meta.url)));
    const offenders = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) {
          if (name !== "vendor") walk(path);
        } else if (/\.(js|mjs|html)$/.test(name) && /innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(readFileSync(path, "utf8"))) {
          offenders.push(path);
        }
      }
    };
    walk(root);
    assert.deepEqual(offenders, []);
  });
});
