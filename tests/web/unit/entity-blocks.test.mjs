// The entity page building blocks: artwork identity and choice, the
// gallery, text parsing, external links, credits and role labels, the action
// bar, version facts and editions, and the mutation paths (artwork choice,
// primary version) with a scripted server.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const B = await import("../../../web/ui/entity-blocks.js");
const fav = await import("../../../web/ui/favorites.js");
const { EntityStore } = await import("../../../web/data/store.js");

let toasts;
let invalidated;
let restore = [];
const fakeStore = (ids = []) => ({
  get: (id) => (ids.includes(id) ? { id } : undefined),
  invalidateDetail: (id) => invalidated.push(id),
  invalidateAllDetails: () => invalidated.push("*"),
  isFavorite: () => false,
});

function configure(api = {}, more = {}) {
  restore.push(B.configureEntityBlocks({ api, store: fakeStore(more.ids), notify: (m) => toasts.push(m), ...more.deps }));
}

beforeEach(() => {
  installFakeDocument();
  toasts = [];
  invalidated = [];
  const server = { favorites: async () => ({ ids: [], items: [] }) };
  restore.push(fav.configureFavorites({ api: server, store: new EntityStore({ api: server }), notify: () => {} }));
});
afterEach(() => {
  while (restore.length) restore.pop()();
});

const art = (id, kind, extra = {}) => ({ id, kind, uri: `https://img.example/${id}.jpg`, ...extra });

describe("artwork identity and distinct pictures", () => {
  it("equal perceptual hashes count once, and one distinct picture makes no gallery", () => {
    const list = [art("a", "cover", { perceptualHash: "ff00" }), art("b", "cover", { perceptualHash: "ff00" })];
    assert.deepEqual(B.distinctArtwork(list).map((x) => x.id), ["a"]);
    assert.deepEqual(B.galleryPictures(list), []);
    assert.equal(B.gallerySection({ entityId: "e", artwork: list }), null);
  });

  it("the same file by another spelling is one picture", () => {
    const list = [
      { id: "a", kind: "cover", uri: "file:///Music/X/Cover.JPG?v=2" },
      { id: "b", kind: "cover", uri: "/music/x/cover.jpg" },
      { id: "c", kind: "photo", uri: "/music/x/other.jpg" },
    ];
    assert.equal(B.artworkIdentity(list[0]), "/music/x/cover.jpg");
    assert.deepEqual(B.distinctArtwork(list).map((x) => x.id), ["a", "c"]);
  });

  it("a gallery keeps primary pictures and large ones, drops small non-primary and logos", () => {
    const list = [
      art("p", "photo"),
      art("small", "fanart", { width: 150, height: 900 }),
      art("big", "fanart", { width: 1200, height: 800 }),
      art("logo", "logo"),
    ];
    assert.deepEqual(B.galleryPictures(list).map((x) => x.id), ["p", "big"]);
  });

  it("the gallery shows four tiles, the fourth naming the whole gallery", () => {
    const list = Array.from({ length: 6 }, (_, i) => art("p" + i, "photo", { selected: i === 1 }));
    const section = B.gallerySection({ entityId: "e", artwork: list });
    const tiles = section.querySelectorAll(".gallery-tile");
    assert.equal(tiles.length, 4);
    assert.equal(tiles[3].querySelector(".gallery-more").textContent, "Gallery (6)");
    assert.equal(tiles[1].querySelector(".gallery-selected").textContent, "Selected");
  });
});

describe("avatar and backdrop choice", () => {
  const avatarCases = [
    [
      "a backdrop is never a person's avatar, however well it scores",
      "music.artist",
      [art("bd", "backdrop", { source: "wikipedia", width: 3000, height: 3000 }), art("th", "thumbnail", { width: 100, height: 100 })],
      1,
    ],
    ["a person with only a backdrop has no avatar", "music.artist", [art("bd", "backdrop")], -1],
    ["a person's avatar: a poster outscores a cover", "music.artist", [art("c", "cover"), art("p", "poster")], 1],
    [
      "a square Wikipedia cover outscores a bare poster",
      "music.artist",
      [art("p", "poster"), art("w", "cover", { source: "wikipedia", width: 600, height: 600 })],
      1,
    ],
    ["ties keep the earlier picture", "music.artist", [art("p1", "poster"), art("p2", "poster")], 0],
    ["a person's landscape photo is not an avatar", "music.composer", [art("l", "photo", { width: 1600, height: 900 })], -1],
    [
      "a landscape picture never beats an album's square cover",
      "music.album",
      [art("wide", "cover", { width: 1600, height: 900 }), art("sq", "cover", { width: 600, height: 600 })],
      1,
    ],
    ["an album prefers a cover to an earlier poster", "music.album", [art("p", "poster"), art("c", "cover")], 1],
    ["a genre prefers a poster to an earlier cover", "music.genre", [art("c", "cover"), art("p", "poster")], 1],
    ["without a preferred kind, the first that is neither wide nor a logo", "music.album", [art("b", "banner"), art("l", "logo"), art("f", "fanart")], 2],
    ["only logos and wide pictures: none", "music.album", [art("l", "clearlogo"), art("b", "backdrop")], -1],
  ];
  for (const [name, type, list, want] of avatarCases) {
    it(name, () => assert.equal(B.chooseAvatarIndex(list, type), want));
  }

  it("the backdrop: wide, not the avatar's picture, not a banner, best hero score", () => {
    const list = [
      art("cover", "cover", { width: 600, height: 600 }),
      art("banner", "banner", { width: 3000, height: 500 }),
      art("plain", "backdrop", { width: 1920, height: 1080 }),
      art("fanart", "backdrop", { source: "fanart.tv", width: 1280, height: 720 }),
      { ...art("dup", "backdrop", { source: "fanart.tv", width: 4000, height: 2000 }), uri: "https://img.example/cover.jpg" },
    ];
    assert.equal(B.chooseBackdropIndex(list, 0), 3);
    assert.equal(B.chooseBackdropIndex([art("cover", "cover")], 0), -1);
  });
});

describe("text blocks", () => {
  it("a line wrapped in equals signs between paragraphs is a heading without the signs", () => {
    const parts = B.parseArticle("First paragraph line one\nline two.\n\n== Early days ==\n\nSecond paragraph.");
    assert.deepEqual(parts, [{ paragraph: "First paragraph line one line two." }, { heading: "Early days" }, { paragraph: "Second paragraph." }]);
  });

  const headingCases = [
    ["a short title-case line between text", "Intro text.\nThe Later Years\nMore text.", true],
    ["a line with a heading word", "Intro text.\nher solo career in brief\nMore text.", true],
    ["a year range", "Intro text.\n1990–present with the band\nMore text.", true],
    ["a line ending in a full stop", "Intro text.\nThe Later Years.\nMore text.", false],
    ["the first line", "The Later Years\nMore text.", false],
    ["the last line", "Intro text.\nThe Later Years", false],
    ["a lower-case sentence fragment", "Intro text.\nand then they went home\nMore text.", false],
    ["too many words", "Intro text.\nOne Two Three Four Five Six Seven Eight Nine Ten\nMore text.", false],
  ];
  for (const [name, text, heading] of headingCases) {
    it(name, () => {
      const parts = B.parseArticle(text);
      assert.equal(parts.some((p) => p.heading), heading, JSON.stringify(parts));
    });
  }

  it("blocks: Biography keeps bio kinds, longest first; sections build the body", () => {
    const entity = {
      attrs: {
        texts: [
          { kind: "review", text: "a review that is long enough to be the longest of all" },
          { kind: "bio", text: "short bio" },
          { kind: "biography", text: "a longer biography", source: "Wikipedia", author: "Ed" },
          { kind: "bio", text: "   " },
        ],
      },
    };
    assert.deepEqual(B.textBlocks(entity, { title: "Biography" }).map((b) => b.text), ["a longer biography", "short bio"]);
    assert.equal(B.textBlocks({ description: "Desc", attrs: {} })[0].text, "Desc");
    const section = B.richTextSection(entity, "Biography");
    assert.equal(section.querySelector(".text-source").textContent, "Wikipedia · Ed");
    const parts = B.blockParts({ sections: [{ heading: "Start", extract: "One.\n\nTwo." }] });
    assert.deepEqual(parts, [{ heading: "Start" }, { paragraph: "One." }, { paragraph: "Two." }]);
  });

  it("a long text is clipped with Read more, flipping to Show less", () => {
    const section = B.richTextSection({ attrs: { texts: [{ kind: "overview", text: "word ".repeat(300) }] } });
    const toggle = section.querySelector(".text-toggle");
    assert.equal(toggle.textContent, "Read more");
    toggle.click();
    assert.equal(toggle.textContent, "Show less");
    assert.ok(!section.querySelector(".text-body").classList.contains("clipped"));
  });
});

describe("external links", () => {
  it("cleans, recognises, de-duplicates and labels links", () => {
    const entity = {
      attrs: {
        externalLinks: [
          { url: "https://open.spotify.com/artist/1/", label: "Official" },
          { url: "https://open.spotify.com/artist/1#top" },
          { url: "javascript:alert(1)" },
          { url: "data:text/html,x" },
          { url: "http://localhost/x" },
          { url: "http://192.168.1.1/admin" },
          { url: "ftp://files.example.org/x" },
          { url: "https://www.band.example/", label: "official site" },
          { url: "https://en.wikipedia.org/wiki/Band?x=1", label: "Encyclopedia" },
        ],
      },
    };
    const ids = [{ provider: "musicbrainz.artist", url: "https://musicbrainz.org/artist/abc" }, { provider: "discogs.artist", url: "" }];
    assert.deepEqual(B.externalLinks(entity, ids), [
      { url: "https://open.spotify.com/artist/1", provider: "spotify", label: "Spotify" },
      { url: "https://www.band.example", provider: "official", label: "Official homepage" },
      { url: "https://en.wikipedia.org/wiki/Band?x=1", provider: "wikipedia", label: "Encyclopedia" },
      { url: "https://musicbrainz.org/artist/abc", provider: "musicbrainz", label: "MusicBrainz" },
    ]);
  });

  it("keeps the first 12 and opens them in a new tab without opener or referrer", () => {
    const entity = { attrs: { externalLinks: Array.from({ length: 15 }, (_, i) => ({ url: `https://site${i}.example/` })) } };
    assert.equal(B.externalLinks(entity).length, 12);
    const anchors = B.externalLinksSection(entity).querySelectorAll("a");
    assert.equal(anchors.length, 12);
    for (const a of anchors) {
      assert.equal(a.getAttribute("target"), "_blank");
      assert.deepEqual(a.getAttribute("rel").split(" ").sort(), ["noopener", "noreferrer"]);
    }
    assert.equal(B.externalLinksSection({ attrs: { externalLinks: [{ url: "javascript:x" }] } }), null);
  });
});

describe("credits and role labels", () => {
  const rel = (relType, role = "") => ({ relationship: { relType, role } });
  const cases = [
    [rel("music.by"), "music.album", "Primary artist"],
    [rel("music.by"), "music.track", "Artist"],
    [rel("music.composed"), "", "Composer"],
    [rel("music.credit"), "", "Credit"],
    [rel("music.member_of"), "", "Member"],
    [rel("music.collaborated_with"), "", "Collaborator"],
    [rel("music.released_by"), "", "Label"],
    [rel("music.remixed_by"), "", "Remixed by"],
    [rel("music.by", "lead_vocals"), "music.album", "Lead Vocals"],
    [rel("music.credit", "co-producer"), "", "Co Producer"],
  ];
  for (const [row, pageType, want] of cases) {
    it(`${row.relationship.relType} ${row.relationship.role || "(no role)"} on ${pageType || "any page"}: ${want}`, () =>
      assert.equal(B.roleLabel(row, pageType), want));
  }

  it("people merge by name with their roles; Artist yields to Primary artist; groups order labels, genres, formats last", () => {
    const row = (relType, entity, role = "", direction = "outgoing") => ({ direction, relationship: { relType, role }, entity });
    const rows = [
      row("music.by", { id: "a1", type: "music.artist", canonicalName: "Zed" }),
      row("music.performer", { id: "a2", type: "music.artist", canonicalName: "zed", attrs: { hasLibraryContent: true } }, "", "incoming"),
      row("music.credit", { id: "c1", type: "music.composer", canonicalName: "Amy" }, "arranger"),
      row("music.similar", { id: "a3", type: "music.artist", canonicalName: "Similar One" }),
      row("music.genre_of", { id: "g1", type: "music.genre", canonicalName: "Rock" }),
      row("music.released_by", { id: "l1", type: "music.label", canonicalName: "Label" }),
      row("music.in_place", { id: "pl", type: "music.place", canonicalName: "Town" }),
      row("music.contains", { id: "t1", type: "music.track", canonicalName: "Song" }),
      row("music.part_of", { id: "w1", type: "music.work", canonicalName: "Suite" }),
      row("music.by", { id: "self", type: "music.artist", canonicalName: "Me" }),
    ];
    const got = B.connectionsOf(rows, { selfId: "self", pageType: "music.album" });
    assert.deepEqual(got.people.map((p) => [p.name, p.role, p.live, p.entity.id]), [
      ["Amy", "Arranger", false, "c1"],
      ["Zed", "Primary artist, Performer", true, "a2"],
    ]);
    assert.deepEqual(got.groups.map((g) => g.title), ["Works", "Labels", "Genres"]);
    assert.equal(B.connectionsOf(rows, { selfId: "self", hideGenres: true }).groups.some((g) => g.type === "music.genre"), false);
  });

  it("chip links: live opens the page, a genre outside the library its browse page, others are ghosts", () => {
    const went = [];
    const ctx = { go: (h) => went.push(h) };
    B.chipLink({ id: "g1", type: "music.genre", canonicalName: "Post Rock" }, ctx, false).click();
    B.chipLink({ id: "x1", type: "music.format", canonicalName: "FLAC" }, ctx, true).click();
    assert.deepEqual(went, ["#/browse/genre/Post%20Rock", "#/entity/x1"]);
    const ghost = B.chipLink({ id: "s1", type: "music.series", canonicalName: "Box" }, ctx, false);
    assert.ok(ghost.classList.contains("ghost"));
    assert.match(ghost.title, /Box/);
  });
});

describe("action bar", () => {
  const tracks = (n) => Array.from({ length: n }, (_, i) => ({ id: "t" + i, type: "music.track", attrs: { title: "T" + i } }));
  const find = (bar, text) => bar.querySelectorAll("button").find((b) => b.textContent === text);

  it("shuffle is disabled for one track; Add next appends at the end of the queue", () => {
    configure();
    const calls = [];
    const ctx = { addToQueue: (...a) => calls.push(["addToQueue", ...a]), addNext: (...a) => calls.push(["addNext", ...a]) };
    const one = B.actionBar({ entity: { id: "al", type: "music.album" }, tracks: tracks(1), ctx });
    assert.ok(find(one, "⇄ Shuffle").hasAttribute("disabled"));
    const two = B.actionBar({ entity: { id: "al", type: "music.album" }, tracks: tracks(2), ctx });
    assert.ok(!find(two, "⇄ Shuffle").hasAttribute("disabled"));
    find(two, "＋ Add next").click();
    assert.deepEqual(calls.map((c) => c[0]), ["addToQueue"]);
    assert.deepEqual(calls[0][1].map((t) => t.id), ["t0", "t1"]);
  });

  it("play now plays a track alone and anything else as a queue from the first; shuffle permutes", () => {
    configure();
    const calls = [];
    const ctx = { playTrack: (t, o) => calls.push(["track", t.id, o.source]), playQueue: (l, i, o) => calls.push(["queue", l.map((t) => t.id).join(), i, o.source]) };
    const track = { id: "t9", type: "music.track", attrs: {} };
    find(B.actionBar({ entity: track, ctx }), "▶  Play now").click();
    const bar = B.actionBar({ entity: { id: "al", type: "music.album" }, tracks: tracks(3), ctx, random: () => 0 });
    find(bar, "▶  Play now").click();
    find(bar, "⇄ Shuffle").click();
    assert.deepEqual(calls, [["track", "t9", "play_now"], ["queue", "t0,t1,t2", 0, "play_now"], ["queue", "t1,t2,t0", 0, "shuffle"]]);
  });

  it("the file path item copies the folder; Versions shows for albums and tracks only", async () => {
    configure();
    const copied = [];
    Object.defineProperty(globalThis, "navigator", { value: { clipboard: { writeText: async (t) => copied.push(t) } }, configurable: true });
    const bar = B.actionBar({ entity: { id: "al", type: "music.album" }, detail: { file: { path: "/m/Band/Album/01.flac" } }, tracks: tracks(1), ctx: {} });
    await find(bar, "📁 Show file path").onclick();
    assert.deepEqual(copied, ["/m/Band/Album"]);
    assert.deepEqual(toasts, ["Folder path copied"]);
    assert.ok(find(bar, "Versions"));
    assert.equal(find(B.actionBar({ entity: { id: "g", type: "music.genre" }, ctx: {} }), "Versions"), undefined);
  });

  it("grouping with the page's own id or an empty answer does nothing; another id groups and reloads", async () => {
    const sent = [];
    let answer = "al";
    configure({ groupAlternateVersions: async (m) => sent.push(m) }, { deps: { requestText: async () => answer } });
    let reloads = 0;
    assert.equal(await B.groupVersionsFlow("al", () => reloads++), false);
    answer = "";
    assert.equal(await B.groupVersionsFlow("al", () => reloads++), false);
    answer = " other ";
    assert.equal(await B.groupVersionsFlow("al", () => reloads++), true);
    assert.deepEqual(sent, [[{ entityId: "al" }, { entityId: "other" }]]);
    assert.deepEqual(invalidated, ["al"]);
    assert.deepEqual(toasts, ["Alternate versions grouped"]);
    assert.equal(reloads, 1);
  });
});

describe("versions", () => {
  const factCases = [
    [{ format: "flac", codec: "flac", sampleRate: 44100, bitDepth: 16, channels: 2 }, "FLAC · 44.1 kHz · 16-bit · 2 ch"],
    [{ format: "m4a", codec: "alac", sampleRate: 96000, bitDepth: 24, channelLayout: "stereo" }, "M4A · ALAC · 96 kHz · 24-bit · stereo"],
    [{ codec: "mp3", bitrate: 320400 }, "MP3 · 320 kbps"],
    [{ edition: "Deluxe", format: "flac", sampleRate: 88200 }, "Deluxe · FLAC · 88.2 kHz"],
    [{}, "Stored version"],
  ];
  for (const [member, want] of factCases) it(want, () => assert.equal(B.versionFacts(member), want));

  it("editions: one per name and facts, counted in tracks, the album's own title first", () => {
    const sets = [
      { id: "s1", mediaType: "track", members: [{ id: "m1" }, { id: "m2", edition: "Deluxe", format: "flac" }] },
      { id: "s2", mediaType: "track", members: [{ id: "m3" }, { id: "m4", edition: "Deluxe", format: "flac" }] },
      { id: "s3", mediaType: "track", members: [{ id: "m5", edition: "Alpha" }] },
    ];
    assert.deepEqual(B.editionsOf(sets, "Odyssey"), [
      { name: "Odyssey", facts: "", tracks: 2 },
      { name: "Alpha", facts: "", tracks: 1 },
      { name: "Deluxe", facts: "FLAC", tracks: 2 },
    ]);
    const section = B.versionsSection({ detail: { entity: { id: "al", type: "music.album", canonicalName: "Odyssey" }, versionSets: sets } });
    assert.equal(section.querySelector(".section-title").textContent, "Versions (3 editions)");
    assert.deepEqual(section.querySelectorAll(".version-edition .version-facts").map((n) => n.textContent), ["2 tracks", "1 track", "FLAC · 2 tracks"]);
  });

  it("left out without an album-level set and with fewer than two editions", () => {
    const detail = { entity: { id: "al", type: "music.album" }, versionSets: [{ mediaType: "track", members: [{ id: "m1" }] }] };
    assert.equal(B.versionsSection({ detail }), null);
    assert.equal(B.versionsSection({ detail: { entity: detail.entity } }), null);
  });

  it("an album set lists its members with Primary or Make primary; the server's answer decides", async () => {
    const asked = [];
    let fail = null;
    configure({ makePrimaryVersion: async (set, member) => { asked.push([set, member]); if (fail) throw fail; } });
    const set = {
      id: "vs1", mediaType: "album", provenance: "owner",
      members: [
        { id: "m1", primary: true, entity: { id: "al", type: "music.album", canonicalName: "Odyssey" }, format: "flac" },
        { id: "m2", primary: false, entity: { id: "al2", type: "music.album", canonicalName: "Odyssey (Remaster)" }, codec: "mp3" },
      ],
    };
    let reloads = 0;
    const section = B.versionsSection({ detail: { entity: { id: "al", type: "music.album" }, versionSets: [set] }, reload: () => reloads++ });
    assert.equal(section.querySelector(".version-set-title").textContent, "Odyssey");
    assert.equal(section.querySelector(".version-count").textContent, "2 versions");
    assert.match(section.textContent, /Owner grouped/);
    assert.equal(section.querySelectorAll(".primary-badge").length, 1);
    const make = section.querySelector(".make-primary");
    assert.equal(make.closest(".version-member").getAttribute("data-member-id"), "m2");
    make.onclick({ currentTarget: make });
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(asked, [["vs1", "m2"]]);
    assert.deepEqual(toasts, ["Primary version updated"]);
    assert.deepEqual(invalidated, ["*"], "every cached detail goes: other pages fold the members too");
    assert.equal(reloads, 1);

    fail = new Error("set not found");
    assert.equal(await B.makePrimary("vs1", "m2", "al", () => reloads++), false);
    assert.deepEqual(toasts.slice(1), ["Could not update primary: set not found"]);
    assert.equal(reloads, 1, "a refusal leaves the page as it was");
  });
});

describe("artwork selection", () => {
  it("a refused choice shows the server's message and changes nothing", async () => {
    const err = Object.assign(new Error("artwork selection is not available"), { status: 501 });
    configure({ selectArtwork: async () => { throw err; } });
    const picture = art("a", "cover");
    assert.equal(await B.selectArtworkChoice("al", picture), false);
    assert.deepEqual(toasts, ["artwork selection is not available"]);
    assert.equal(picture.selected, undefined);
    assert.deepEqual(invalidated, []);
  });

  it("an accepted choice marks the picture, says so and drops the cached detail", async () => {
    const sent = [];
    configure({ selectArtwork: async (id, artworkId) => sent.push([id, artworkId]) });
    const picture = art("a", "cover");
    assert.equal(await B.selectArtworkChoice("al", picture), true);
    assert.deepEqual(sent, [["al", "a"]]);
    assert.equal(picture.selected, true);
    assert.deepEqual(toasts, ["Artwork selected"]);
    assert.deepEqual(invalidated, ["al"]);
  });
});

describe("reference release grids", () => {
  it("13 albums give 12 cards and Show all 13; buckets in order, by year descending", () => {
    const items = [
      ...Array.from({ length: 13 }, (_, i) => ({ title: "LP" + i, year: 1990 + i, primaryType: i % 2 ? "Album" : "" })),
      { title: "S", primaryType: "EP", year: 2000 },
      { title: "", primaryType: "single" },
      { title: "Odd", primaryType: "soundtrack", url: "javascript:alert(1)", source: "discogs" },
    ];
    const sections = B.referenceSections(items, { go() {} });
    assert.deepEqual(sections.map((s) => s.querySelector(".section-title").textContent), ["Albums (13)", "Singles and EPs (1)", "Other releases (1)"]);
    const albums = sections[0];
    assert.equal(albums.querySelectorAll(".card").length, 12);
    assert.equal(albums.querySelector(".card-title").textContent, "LP12");
    const more = albums.querySelector(".show-all");
    assert.equal(more.textContent, "Show all 13");
    more.click();
    assert.equal(albums.querySelectorAll(".card").length, 13);
    assert.equal(albums.querySelector(".show-all"), null);
    const odd = sections[2].querySelector(".card");
    assert.equal(odd.tagName, "DIV", "an unsafe address is no link");
    assert.equal(odd.title, "Discogs reference");
  });
});
