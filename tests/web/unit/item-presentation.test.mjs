// Item presentation and the detail headers: titles, years and metadata
// lines, grouped people, the video and album headers on the fake DOM, and
// the sorting and date helpers the music pages share.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const P = await import("../../../web/data/item-presentation.js");
const D = await import("../../../web/ui/item-detail.js");
const U = await import("../../../web/ui/ui.js");

beforeEach(() => installFakeDocument());

const answer = (type, attrs = {}, more = {}) => ({ entity: { id: "e1", type, attrs, ...(more.entity || {}) }, ...more });
const NEXT_YEAR_PLUS_2 = new Date().getUTCFullYear() + 2;

describe("presentation titles", () => {
  const cases = [
    ["an album's leading year and dash go", "music.album", "2001 - Title", "Title"],
    ["an album titled only by its year keeps it", "music.album", "2001", "2001"],
    ["a film keeps its leading year", "movies.movie", "2001 - Title", "2001 - Title"],
    ["an en dash and extra spaces", "music.album", "1999  –  Dawn", "Dawn"],
    ["an underscore separator", "music.album", "2010_ Tides", "Tides"],
    ["no space after the separator keeps it", "music.album", "2001 -Title", "2001 -Title"],
    ["a year outside 1800-2099 keeps it", "music.album", "2150 - Future", "2150 - Future"],
    ["a number that is not four digits", "music.album", "99 - Luftballons", "99 - Luftballons"],
  ];
  for (const [name, type, title, want] of cases) {
    it(name, () => {
      assert.equal(P.itemPresentation(answer(type, { title })).title, want);
      assert.equal(P.displayTitle(type, title), want);
    });
  }

  it("an episode or a season is titled by its own name, not the catalogue's sort and canonical names", () => {
    // As the server sends them: the presentation title is the canonical
    // name, the sort name pads the numbers.
    const ep = (attrs) => ({
      entity: { id: "e1", type: "tv.episode", canonicalName: "Harbor Lights S01E02", sortName: "Harbor Lights S001E0002", attrs: { show: "Harbor Lights", season: 1, episode: 2, ...attrs } },
      presentation: { title: "Harbor Lights S01E02" },
    });
    const season = (attrs) => ({
      entity: { id: "s1", type: "tv.season", canonicalName: "Harbor Lights \u2014 Season 1", sortName: "Harbor Lights S001", attrs: { show: "Harbor Lights", ...attrs } },
      presentation: { title: "Harbor Lights \u2014 Season 1" },
    });
    const cases = [
      ["an episode's title", ep({ title: "The Pier" }), "The Pier"],
      ["an episode's title from its file name", ep({ scanTitle: "Low Tide" }), "Low Tide"],
      ["an episode without a title", ep({}), "Episode 2"],
      ["a season", season({ season: 1 }), "Season 1"],
      ["season 0", season({ season: 0 }), "Specials"],
      ["a season's own title", season({ season: 3, title: "The Return" }), "The Return"],
      ["a season titled by its number", season({ season: 2, title: "Season 2" }), "Season 2"],
    ];
    for (const [what, a, want] of cases) {
      assert.equal(P.itemPresentation(a).title, want, what);
      assert.equal(U.entityDisplayName(a.entity), want, what + " (cards)");
    }
  });

  it("falls back from the block through attrs and names to Untitled", () => {
    assert.equal(P.itemPresentation({ entity: { type: "music.album", attrs: {}, sortName: "  Sorted   Name " } }).title, "Sorted Name");
    assert.equal(P.itemPresentation({ entity: { type: "music.album", attrs: {} } }).title, "Untitled");
    assert.equal(P.itemPresentation(answer("music.album", { title: "Attr" }, { presentation: { title: "Block" } })).title, "Block");
  });

  it("an album's subtitle is its album artist, a genre's its subtitle attribute", () => {
    assert.equal(P.itemPresentation(answer("music.album", { albumArtist: "AA", artist: "A" })).subtitle, "AA");
    assert.equal(P.itemPresentation(answer("music.track", { artist: "A" })).subtitle, "A");
    assert.equal(P.itemPresentation(answer("music.genre", { artist: "A", subtitle: "Sub" })).subtitle, "Sub");
  });

  it("layout follows the block, else the type's mode", () => {
    assert.equal(P.itemPresentation(answer("tv.show")).layout, "video");
    assert.equal(P.itemPresentation(answer("music.genre")).layout, "music");
    assert.equal(P.itemPresentation(answer("games.game")).layout, "generic");
    assert.equal(P.itemPresentation(answer("games.game", {}, { presentation: { layout: "video" } })).layout, "video");
  });

  it("genres are cleaned and de-duplicated ignoring case, the first form kept", () => {
    const p = P.itemPresentation(answer("music.album", {}, { presentation: { genres: [" Rock ", "rock", "", "Jazz  Fusion"] } }));
    assert.deepEqual(p.genres, ["Rock", "Jazz Fusion"]);
  });
});

describe("years and the compact metadata line", () => {
  const cases = [
    ["a year of 9999 is ignored and the date shown instead", { year: 9999, date: "2001-04-03" }, null, /2001/],
    ["a plausible year wins over the date", { year: 1994, date: "1994-05-06" }, ["1994"]],
    ["the current year plus two is kept", { year: NEXT_YEAR_PLUS_2 }, [String(NEXT_YEAR_PLUS_2)]],
    ["the year before 1000 is dropped", { year: 999 }, []],
    ["runtime of hours and minutes", { runtimeSec: 7260 }, ["2h 1m"]],
    ["runtime under an hour", { runtimeSec: 2700 }, ["45m"]],
    ["runtime under a minute is left out", { runtimeSec: 59 }, []],
    ["rating with one decimal, content rating before it", { rating: 7.25, contentRating: "PG" }, ["PG", "★ 7.3"]],
    ["integer rating", { rating: 8 }, ["★ 8"]],
  ];
  for (const [name, block, want, pattern] of cases) {
    it(name, () => {
      const p = P.itemPresentation(answer("movies.movie", {}, { presentation: block }));
      const parts = P.compactMetadataParts(p);
      if (want) assert.deepEqual(parts, want);
      if (pattern) {
        assert.equal(p.year, 0);
        assert.equal(parts.length, 1);
        assert.match(parts[0], pattern);
        assert.notEqual(parts[0], "2001-04-03", "the date is formatted, not raw");
      }
    });
  }

  it("the answer's runtime is the fallback of the block's", () => {
    assert.equal(P.itemPresentation({ ...answer("movies.movie"), runtimeSec: 600 }).runtimeSec, 600);
  });

  it("secondary rows: a release date only when the year does not already say it", () => {
    const rows = (block) => P.secondaryMetadataRows(P.itemPresentation(answer("movies.movie", {}, { presentation: block })));
    assert.deepEqual(rows({ year: 2001, date: "2001-04-03" }).map((r) => r.label), []);
    assert.deepEqual(rows({ year: 2002, date: "2001-04-03" }).map((r) => r.label), ["Release date"]);
    assert.deepEqual(
      rows({ originalTitle: "Orig", studios: ["A", "B"], facts: [{ label: "Born", value: "x" }, { label: "born", value: "X" }, { label: "Empty", value: "" }] }),
      [
        { label: "Original title", value: "Orig" },
        { label: "Studios", value: "A, B" },
        { label: "Born", value: "x" },
      ],
    );
  });
});

describe("people", () => {
  const people = [
    { name: "Ann Lee", role: "Writer" },
    { name: "Bo Sun", role: "Actor", character: "Hero" },
    { name: "Ann Lee", role: "Director", entityId: "p1" },
    { name: "ann lee", role: "Director" },
    { name: "Cy Ro", role: "" },
    { name: "Di Fa", role: "Composer" },
  ];
  const presentation = P.itemPresentation(answer("movies.movie", {}, { presentation: { people } }));

  it("groups by role, ordered director, writer, actor, composer, others; a name once per group", () => {
    const groups = P.groupedPeople(presentation);
    assert.deepEqual(groups.map((g) => g.role), ["Director", "Writer", "Actor", "Composer", "Cast & Crew"]);
    assert.deepEqual(groups[0].people.map((p) => p.name), ["Ann Lee"]);
    assert.equal(P.groupedPeople(presentation, 2).length, 2);
  });

  it("a person credited as director and as writer has one entry listing both roles", () => {
    const entries = D.peopleEntries(presentation);
    const ann = entries.filter((e) => e.name.toLowerCase() === "ann lee");
    assert.equal(ann.length, 1);
    assert.deepEqual(ann[0].roles, ["Director", "Writer"]);
    assert.equal(ann[0].entityId, "p1");
    const section = D.focusedPeopleSection(presentation, { go() {} });
    const annCard = section.querySelectorAll(".person-entry").find((n) => n.querySelector(".person-name").textContent === "Ann Lee");
    assert.equal(annCard.querySelector(".person-role").textContent, "Director, Writer");
    assert.equal(annCard.tagName, "BUTTON", "an entry with an entity opens its page");
    assert.equal(section.querySelector(".section-title").textContent, "Cast & Crew");
  });

  it("no people give no section", () => {
    assert.equal(D.focusedPeopleSection(P.itemPresentation(answer("movies.movie"))), null);
  });
});

describe("headers", () => {
  it("the video header's badge row reads a critic rating of 8.7 as 87%", () => {
    const { header } = D.focusedVideoHeader({ data: answer("movies.movie", { criticRating: 8.7, audienceScore: 91, imdbRating: 7.9 }) });
    const badges = header.querySelectorAll(".cinema-badges .badge").map((n) => n.textContent);
    assert.ok(badges.includes("Critic 87%"), badges.join("|"));
    assert.ok(badges.includes("Audience 91%"));
    assert.deepEqual(header.querySelectorAll(".rating-strip .rating-pill").map((n) => n.textContent), ["IMDb 7.9", "🍅 87%", "🍿 91%"]);
  });

  it("a film names its director, linking to the director's page", () => {
    const data = answer("movies.movie", {}, { presentation: { people: [{ name: "Ann Lee", role: "director", entityId: "p1" }] } });
    const line = D.focusedVideoHeader({ data }).header.querySelector(".cinema-director");
    assert.equal(line.textContent, "Directed by Ann Lee");
    assert.equal(line.querySelector("a").getAttribute("href"), "#/entity/p1");
  });

  it("stars: above 5 halved, rounded, clamped to 1-5", () => {
    assert.equal(D.starsText(8), "★★★★☆");
    assert.equal(D.starsText(0.2), "★☆☆☆☆");
    assert.equal(D.starsText(12), "★★★★★");
    assert.equal(D.starsText(0), "");
  });

  it("the album header: date line, title, Length and Format", () => {
    const tracks = [
      { attrs: { durationSec: 200, ext: "flac", audioFeatures: { sample_rate: 44100, bit_depth: 16 } } },
      { attrs: { durationMs: 100000 } },
      { attrs: { duration: 125000 } },
    ];
    const data = answer("music.album", { title: "2001 - Odyssey", artist: "Band" }, { presentation: { year: 2001 } });
    const { header, presentation } = D.focusedAlbumHeader({ data, tracks });
    assert.equal(presentation.title, "Odyssey");
    assert.equal(header.querySelector("h1").textContent, "Odyssey");
    assert.equal(header.querySelector(".item-detail-date").textContent, "2001");
    const facts = Object.fromEntries(
      header.querySelectorAll("dt").map((dt) => [dt.textContent, dt.parentNode.childNodes[dt.parentNode.childNodes.indexOf(dt) + 1].textContent]),
    );
    assert.deepEqual(facts, { Length: "7 minutes", Format: "FLAC 44.1kHz 16bit" });
  });

  it("the album format prefers the primary version member", () => {
    const sets = [{ members: [{ format: "mp3" }, { primary: true, codec: "alac", sampleRate: 96000, bitDepth: 24 }] }];
    assert.equal(D.albumFormatText(sets, [{ attrs: { ext: "flac" } }]), "ALAC 96kHz 24bit");
    assert.equal(D.albumLengthText([{ attrs: { durationSec: 30 } }]), "");
    assert.equal(D.albumLengthText([{ attrs: { durationSec: 61 } }]), "1 minute");
  });

  it("an overview over 300 characters toggles More and Less", () => {
    const block = D.overviewBlock("x".repeat(301));
    const toggle = block.querySelector(".overview-toggle");
    toggle.click();
    assert.ok(block.classList.contains("expanded"));
    assert.equal(toggle.textContent, "Less");
    assert.equal(D.overviewBlock("short").querySelector(".overview-toggle"), null);
  });

  it("artwork candidates: the full-size picture, then the record at the index, then the others, each id once", () => {
    const urls = D.artworkCandidates("e1", [{ id: "a" }, { id: "b" }, { id: "a" }, { id: "c" }], 1);
    assert.equal(urls.length, 4);
    assert.match(urls[0], /\/artwork\/e1/);
    assert.deepEqual(urls.slice(1).map((u) => new URL(u, "http://x").searchParams.get("artworkId")), ["b", "a", "c"]);
  });

  it("section tabs need two targets; the first is active", () => {
    assert.equal(D.focusedDetailTabs([{ label: "One", target: "a" }, { label: "Two" }]), null);
    const nav = D.focusedDetailTabs([{ label: "One", target: "a" }, { label: "Two", target: "b" }], { title: "T" });
    assert.equal(nav.getAttribute("aria-label"), "Page sections");
    const tabs = nav.querySelectorAll("button");
    assert.ok(tabs[0].classList.contains("active"));
    tabs[1].click();
    assert.ok(tabs[1].classList.contains("active") && !tabs[0].classList.contains("active"));
  });

  it("more details: nothing gives no block", () => {
    assert.equal(D.focusedMoreDetails({ presentation: P.itemPresentation(answer("music.track")) }), null);
    const block = D.focusedMoreDetails({ presentation: P.itemPresentation(answer("music.track")), technical: ["FLAC"] });
    assert.equal(block.querySelector("summary").textContent, "More details");
    assert.equal(block.querySelector(".tech-badge").textContent, "FLAC");
  });
});

describe("focused detail types", () => {
  const cases = [
    ["music.album", true], ["music.track", true], ["tv.season", true], ["movies.director", true],
    ["tv.cinematographer", true], ["music.genre", false], ["games.person", false], ["movies.studio", false],
  ];
  for (const [type, want] of cases) it(type, () => assert.equal(P.isFocusedDetailType(type), want));
});

describe("shared sorting and date helpers", () => {
  const e = (attrs, extra = {}) => ({ id: extra.id || JSON.stringify(attrs), type: "music.album", attrs, ...extra });

  it("release date line", () => {
    const cases = [
      [{ releaseDate: "2001-04-03" }, "3 April 2001"],
      [{ date: "1999-12" }, "1999"],
      [{ originalDate: "1987" }, "1987"],
      [{ releaseDate: "soon", year: 2004 }, "2004"],
      [{ year: 3000 }, ""],
      [{}, ""],
    ];
    for (const [attrs, want] of cases) assert.equal(P.releaseDateLine(e(attrs)), want, JSON.stringify(attrs));
  });

  it("usable year: integers from 1000 to next year", () => {
    const next = new Date().getUTCFullYear() + 1;
    assert.deepEqual([1999, next, next + 1, 999, 2001.5, "2001", "soon"].map((y) => P.usableYear(e({ year: y }))), [1999, next, 0, 0, 0, 2001, 0]);
  });

  it("featured score: plays × 1000 plus the first non-zero of popularity, listeners, playback count", () => {
    assert.equal(P.featuredScore(e({ playCount: 2, popularity: 0, listeners: 7, playbackCount: 9 })), 2007);
    assert.equal(P.featuredScore(e({})), 0);
  });

  it("sortTracks: disc, then track, then sort name", () => {
    const list = [
      { id: "c", attrs: { disc: 2, trackNo: 1 } },
      { id: "b", attrs: { disc: 1, trackNo: 2 } },
      { id: "a2", sortName: "b", attrs: { disc: 1, trackNo: 1 } },
      { id: "a1", sortName: "a", attrs: { disc: 1, trackNo: 1 } },
      { id: "z", attrs: {} },
    ];
    assert.deepEqual(P.sortTracks(list).map((x) => x.id), ["z", "a1", "a2", "b", "c"]);
  });

  it("sortKnownFor: popularity, then year, both descending, then name", () => {
    const list = [
      e({ title: "B", popularity: 1, year: 2000 }, { id: "b" }),
      e({ title: "A", popularity: 1, year: 2000 }, { id: "a" }),
      e({ title: "N", popularity: 1, year: 2010 }, { id: "n" }),
      e({ title: "P", popularity: 5 }, { id: "p" }),
    ];
    assert.deepEqual(P.sortKnownFor(list).map((x) => x.id), ["p", "n", "a", "b"]);
  });

  it("fmtDate: full dates in long form, partial ones as their year, others unchanged", () => {
    assert.match(P.fmtDate("1969-07-20"), /1969/);
    assert.notEqual(P.fmtDate("1969-07-20"), "1969-07-20");
    assert.equal(P.fmtDate("1969-07"), "1969");
    assert.equal(P.fmtDate("late 60s"), "late 60s");
  });
});
