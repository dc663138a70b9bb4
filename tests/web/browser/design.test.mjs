// The style sheet in a real browser against a real orvaned with a few
// tagged clips: the tokens, grid columns, page padding and type sizes that
// take effect at a compact desktop, a narrow window and a phone; the drawer;
// the colour themes and the system's preference for more contrast; reduced
// motion (no transitions, static skeletons, no pointer tilt); and axe-core's
// accessibility checks on Home, a music grid and an album page. Screenshots
// of every page at every size go to $ORVANE_WEB_ARTIFACTS.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Orvaned, boxOf, cleanup, launchChromium, makeClips, seriousAxeFindings, tempFolder } from "../harness.mjs";

const TRACKS = [
  { dir: "Quiet Fields", file: "01.mp3", title: "Morning Light", artist: "Test Artist", album: "Quiet Fields", track: 1 },
  { dir: "Quiet Fields", file: "02.mp3", title: "Evening Rain", artist: "Test Artist", album: "Quiet Fields", track: 2 },
  { dir: "Paper Boats", file: "01.mp3", title: "Harbour Wall", artist: "Other Artist", album: "Paper Boats", track: 1 },
  { dir: "Salt and Iron", file: "01.mp3", title: "Anvil Song", artist: "Third Artist", album: "Salt and Iron", track: 1 },
];

const binary = process.env.ORVANED;
const artifacts = process.env.ORVANE_WEB_ARTIFACTS || join(process.cwd(), "artifacts");
const UI_TIMEOUT = 30_000;

let dir;
let server;
let browser;
let albumId;

function note(line) {
  mkdirSync(artifacts, { recursive: true });
  appendFileSync(join(artifacts, "design-browser.log"), line + "\n");
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, "design-" + name + ".png") });
}

async function openPage(viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(UI_TIMEOUT);
  page.on("pageerror", (err) => note(`page error: ${err.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") note(`console: ${m.text()}`);
  });
  return { context, page };
}

async function go(page, hash, ready) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await page.waitForFunction(ready);
}

const PAGES = {
  home: ["#/home", () => !!document.querySelector("#content .page-title") && document.querySelector("#sidebar").children.length > 0],
  grid: ["#/mode/music/albums", () => document.querySelectorAll("#content .album-card").length >= 3],
  album: [null, () => document.querySelectorAll("#content .track-row").length >= 2],
};

async function openView(page, name) {
  const [hash, ready] = PAGES[name];
  await go(page, hash || "#/entity/" + albumId, ready);
}

// Each grid kind's column count must be what its minimum column width gives
// for the grid's width and column gap (auto-fill keeps empty tracks).
async function gridColumns(page, kinds) {
  return page.evaluate((list) => {
    const mount = document.querySelector("#content .page");
    const out = {};
    for (const kind of list) {
      let grid = kind === "grid" ? mount.querySelector(".grid-wrap > .grid") : null;
      let probe = null;
      if (!grid) {
        probe = document.createElement("div");
        probe.className = kind;
        for (let i = 0; i < 3; i++) {
          const card = document.createElement("div");
          card.className = "card";
          const art = document.createElement("div");
          art.className = "card-art";
          card.appendChild(art);
          probe.appendChild(card);
        }
        mount.appendChild(probe);
        grid = probe;
      }
      const cs = getComputedStyle(grid);
      const tracks = cs.gridTemplateColumns.split(" ").map(parseFloat);
      const art = grid.querySelector(".card-art").getBoundingClientRect();
      out[kind] = {
        width: grid.clientWidth,
        columnGap: parseFloat(cs.columnGap),
        rowGap: parseFloat(cs.rowGap),
        tracks: tracks.length,
        track: tracks[0],
        artRatio: art.width / art.height,
      };
      if (probe) probe.remove();
    }
    return out;
  }, kinds);
}

const SIZES = [
  {
    name: "1280x800",
    viewport: { width: 1280, height: 800 },
    tokens: { "--transport-h": "86px", "--page-x": "28px", "--topbar-h": "72px", "--hintbar-h": "46px", "--grid-gap-x": "15px", "--sidebar-w": "0px" },
    grids: { grid: 252, "grid posters": 206, "grid wide": 206 },
    gaps: { column: 26, row: 30 },
    padding: "26px 40px 52px",
    title: { size: 51.2, spacing: "-1.024px" },
    bodySize: "16px",
    drawer: 320,
    scrim: "rgba(10, 10, 16, 0.6)",
  },
  {
    name: "1600x1000",
    viewport: { width: 1600, height: 1000 },
    tokens: { "--transport-h": "84px", "--page-x": "34px", "--topbar-h": "72px", "--grid-gap-x": "16px" },
    grids: { grid: 252, "grid posters": 206, "grid wide": 210 },
    gaps: { column: 26, row: 30 },
    padding: "26px 40px 52px",
    title: { size: 54, spacing: "-1.08px" },
    bodySize: "15px",
    drawer: 320,
    scrim: "rgba(10, 10, 16, 0.6)",
  },
  {
    name: "700x900",
    viewport: { width: 700, height: 900 },
    tokens: { "--transport-h": "84px", "--topbar-h": "60px", "--hintbar-h": "44px" },
    grids: { grid: 132, "grid posters": 118 },
    gaps: { column: 12, row: 16 },
    padding: "18px",
    title: { size: 24 },
    bodySize: "15px",
    drawer: 304,
    scrim: "rgba(10, 10, 16, 0.48)",
  },
  {
    name: "390x844",
    viewport: { width: 390, height: 844 },
    tokens: { "--topbar-h": "60px" },
    grids: { grid: 118, "grid posters": 104 },
    gaps: { column: 12, row: 16 },
    padding: "16px 14px 28px",
    title: { size: 24 },
    bodySize: "15px",
    drawer: 304,
    scrim: "rgba(10, 10, 16, 0.48)",
  },
];

before(async () => {
  assert.ok(binary, "ORVANED must name the built orvaned");
  dir = tempFolder("orvane-design-");
  makeClips(join(dir, "media"), TRACKS);
  server = new Orvaned(binary, dir);
  await server.start();
  const albums = await server.scanMusic(join(dir, "media"), 3);
  albumId = albums.find((a) => (a.name || a.canonicalName || "").includes("Quiet") || (a.attrs && a.attrs.title === "Quiet Fields"))?.id || albums[0].id;
  browser = await launchChromium(server.port);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir && !process.env.ORVANE_KEEP_TEMP) cleanup(dir);
});

for (const size of SIZES) {
  test(`layout at ${size.name}`, async (t) => {
    const { context, page } = await openPage(size.viewport);
    await page.goto(server.base + "/#/home");
    await openView(page, "home");

    await t.test("tokens, body text and the one-column application grid", async () => {
      const got = await page.evaluate((names) => {
        const root = getComputedStyle(document.documentElement);
        const tokens = Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()]));
        const app = getComputedStyle(document.getElementById("app"));
        return {
          tokens,
          columns: app.gridTemplateColumns.split(" ").length,
          bodySize: getComputedStyle(document.body).fontSize,
          topbar: document.getElementById("topbar").getBoundingClientRect().height,
          scheme: root.colorScheme,
          synthesis: [root.fontSynthesisWeight, root.fontSynthesisStyle],
        };
      }, Object.keys(size.tokens));
      assert.deepEqual(got.tokens, size.tokens);
      assert.equal(got.columns, 1, "no sidebar column");
      assert.equal(got.bodySize, size.bodySize);
      assert.equal(got.topbar, parseFloat(size.tokens["--topbar-h"]));
      assert.deepEqual([got.scheme, got.synthesis], ["dark", ["none", "none"]]);
    });

    await t.test("the sidebar is a drawer over a scrim", async () => {
      const closed = await page.evaluate(() => document.getElementById("sidebar").getBoundingClientRect().right);
      assert.ok(closed <= 0, `closed drawer is off-screen (right edge ${closed})`);
      await page.click(".sidebar-toggle");
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().left === 0);
      const open = await page.evaluate(() => ({
        width: document.getElementById("sidebar").getBoundingClientRect().width,
        z: getComputedStyle(document.getElementById("sidebar")).zIndex,
        scrim: getComputedStyle(document.getElementById("sidebar-scrim")).backgroundColor,
        scrimZ: getComputedStyle(document.getElementById("sidebar-scrim")).zIndex,
      }));
      assert.deepEqual(open, { width: size.drawer, z: "1000", scrim: size.scrim, scrimZ: "900" });
      await shot(page, `drawer-${size.name}`);
      await page.mouse.click(size.viewport.width - 10, size.viewport.height / 2);
      await page.waitForFunction(() => !document.body.classList.contains("sidebar-open") &&
        document.getElementById("sidebar").getBoundingClientRect().right <= 0 &&
        getComputedStyle(document.getElementById("sidebar-scrim")).visibility === "hidden");
    });

    for (const view of ["home", "grid", "album"]) {
      await t.test(`${view}: no horizontal overflow, no serious accessibility finding`, async () => {
        await openView(page, view);
        await shot(page, `${view}-${size.name}`);
        const overflow = await page.evaluate(() => {
          const c = document.getElementById("content");
          return { doc: document.documentElement.scrollWidth - innerWidth, content: c.scrollWidth - c.clientWidth };
        });
        assert.deepEqual(overflow, { doc: 0, content: 0 });
        const findings = await seriousAxeFindings(page);
        assert.deepEqual(findings, [], JSON.stringify(findings, null, 1));
      });
    }

    await t.test("grid columns, gaps, page padding and page title", async () => {
      await openView(page, "grid");
      const grids = await gridColumns(page, Object.keys(size.grids));
      for (const [kind, min] of Object.entries(size.grids)) {
        const g = grids[kind];
        const want = Math.max(1, Math.floor((g.width + g.columnGap) / (min + g.columnGap)));
        assert.equal(g.tracks, want, `${kind}: ${g.tracks} columns in ${g.width}px, minimum ${min}px`);
        assert.ok(g.track >= min, `${kind}: column ${g.track}px >= ${min}px`);
        assert.equal(g.columnGap, size.gaps.column, `${kind} column gap`);
        assert.equal(g.rowGap, size.gaps.row, `${kind} row gap`);
      }
      const ratios = Object.fromEntries(Object.entries(grids).map(([k, g]) => [k, Math.round(g.artRatio * 100) / 100]));
      assert.equal(ratios.grid, 1);
      assert.equal(ratios["grid posters"], 0.67);
      if (ratios["grid wide"]) assert.equal(ratios["grid wide"], 1.78);

      const text = await page.evaluate(() => {
        const page = getComputedStyle(document.querySelector("#content .page"));
        const title = getComputedStyle(document.querySelector("#content .page-title"));
        return {
          padding: page.padding,
          titleSize: parseFloat(title.fontSize),
          titleFont: title.fontFamily,
          titleWeight: title.fontWeight,
          spacing: title.letterSpacing,
        };
      });
      assert.equal(text.padding, size.padding);
      assert.ok(Math.abs(text.titleSize - size.title.size) < 0.05, `page title ${text.titleSize}px`);
      assert.match(text.titleFont, /^"Iowan Old Style"/);
      assert.equal(text.titleWeight, "700");
      if (size.title.spacing) assert.equal(text.spacing, size.title.spacing);
    });

    await context.close();
  });
}

test("colour themes and the system preference for more contrast", async (t) => {
  const { context, page } = await openPage({ width: 1280, height: 800 });
  await page.goto(server.base + "/#/mode/music/albums");
  await openView(page, "grid");
  const DEFAULT = { "--bg": "#1a1a1c", "--line-2": "#45454c", "--muted": "#9d9da4", "--accent": "#5d67dd", "--accent-dim": "#2c2f55", body: "rgb(26, 26, 28)" };
  const CASES = [
    { name: "default", theme: null, contrast: "no-preference", colours: DEFAULT, ring: "2px" },
    {
      name: "contrast theme",
      theme: "contrast",
      contrast: "no-preference",
      colours: { "--bg": "#050509", "--line-2": "#555574", "--muted": "#c8c8e4", "--accent": "#a99bff", "--accent-dim": "#332d64", body: "rgb(5, 5, 9)" },
      ring: "2px",
    },
    {
      name: "system more contrast without a theme",
      theme: null,
      contrast: "more",
      colours: { "--bg": "#050509", "--line-2": "#626285", "--muted": "#d0d0e8", "--accent": "#5d67dd", "--accent-dim": "#2c2f55", body: "rgb(5, 5, 9)" },
      ring: "4px",
    },
    { name: "system more contrast with the dark theme", theme: "dark", contrast: "more", colours: DEFAULT, ring: "4px" },
    { name: "forced colours", theme: "dark", contrast: "no-preference", forced: "active", ring: "4px", halo: "none" },
  ];
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await page.emulateMedia({ contrast: c.contrast, forcedColors: c.forced || "none" });
      const got = await page.evaluate(({ theme, names }) => {
        const root = document.documentElement;
        if (theme) root.setAttribute("data-theme", theme);
        else root.removeAttribute("data-theme");
        document.body.classList.add("controller-navigation");
        const card = document.querySelector("#content .album-card");
        card.focus();
        const cs = getComputedStyle(root);
        const colours = Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
        colours.body = getComputedStyle(document.body).backgroundColor;
        const ring = getComputedStyle(card);
        return { colours, ring: ring.outlineWidth, halo: ring.boxShadow };
      }, { theme: c.theme, names: Object.keys(c.colours || {}).filter((n) => n.startsWith("--")) });
      if (c.colours) assert.deepEqual(got.colours, c.colours);
      assert.equal(got.ring, c.ring);
      if (c.halo) assert.equal(got.halo, c.halo);
      else if (c.ring === "4px") assert.match(got.halo, /14px/, "the accent-dim halo");
      if (c.theme === "contrast") await shot(page, "grid-contrast-theme");
    });
  }
  await page.evaluate(() => document.body.classList.remove("controller-navigation"));
  await context.close();
});

test("reduced motion", async (t) => {
  const { context, page } = await openPage({ width: 1280, height: 800 });
  await page.goto(server.base + "/#/mode/music/albums");
  await openView(page, "grid");

  const motion = () => page.evaluate(() => {
    // The page primes a focused card for keyboard and controller users; the
    // tilt is a pointer's, on a card without focus.
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    const mount = document.querySelector("#content .page");
    const skeleton = document.createElement("div");
    skeleton.className = "grid skeleton";
    skeleton.appendChild(Object.assign(document.createElement("div"), { className: "card skeleton-card" }));
    const spinner = Object.assign(document.createElement("div"), { className: "spinner" });
    const rail = Object.assign(document.createElement("div"), { className: "rail-scroller" });
    mount.append(skeleton, spinner, rail);
    const card = document.querySelector("#content .album-card");
    card.classList.add("tilting");
    card.style.setProperty("--tilt-x", "5deg");
    card.style.setProperty("--tilt-y", "-5deg");
    const out = {
      card: getComputedStyle(card).transitionDuration,
      tab: getComputedStyle(document.querySelector(".section-tab")).transitionDuration,
      drawer: getComputedStyle(document.getElementById("sidebar")).transitionDuration,
      skeleton: getComputedStyle(skeleton.firstChild).animationName,
      spinner: getComputedStyle(spinner).animationIterationCount,
      scroll: getComputedStyle(rail).scrollBehavior,
    };
    // the transform the tilt rule ends at, without waiting for its transition
    card.style.transition = "none";
    out.tilt = getComputedStyle(card).transform.startsWith("matrix3d");
    card.style.removeProperty("transition");
    card.classList.remove("tilting");
    card.style.removeProperty("--tilt-x");
    card.style.removeProperty("--tilt-y");
    skeleton.remove();
    spinner.remove();
    rail.remove();
    return out;
  });
  const longest = (list) => Math.max(...list.split(",").map((s) => parseFloat(s)));

  await t.test("without the preference things move", async () => {
    await page.emulateMedia({ reducedMotion: "no-preference" });
    const m = await motion();
    assert.equal(longest(m.card), 0.08, "the tilt follows the pointer in 0.08s");
    assert.equal(longest(m.tab), 0.12);
    assert.equal(longest(m.drawer), 0.18);
    assert.deepEqual([m.skeleton, m.spinner, m.scroll, m.tilt], ["skeleton-sweep", "infinite", "smooth", true]);
  });

  await t.test("with the preference nothing animates", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const m = await motion();
    for (const k of ["card", "tab", "drawer"]) assert.ok(longest(m[k]) <= 1e-5, `${k} transition ${m[k]}`);
    assert.deepEqual([m.skeleton, m.spinner, m.scroll, m.tilt], ["none", "1", "auto", false]);
  });

  await t.test("the pointer tilt follows the preference as it changes", async () => {
    const STEPS = [
      { reducedMotion: "reduce", tilts: false },
      { reducedMotion: "no-preference", tilts: true },
      { reducedMotion: "reduce", tilts: false },
    ];
    // The pointer events each card has received, seen by a listener added
    // after the client's own: once a card's pointerover and a later
    // pointermove are here, the client has handled them.
    await page.evaluate(() => {
      window.__pointerSeen = [];
      for (const type of ["pointerover", "pointermove"]) {
        document.addEventListener(type, (ev) => {
          const card = ev.target && ev.target.closest && ev.target.closest("#content .album-card");
          if (card) window.__pointerSeen.push({ type, index: [...document.querySelectorAll("#content .album-card")].indexOf(card) });
        });
      }
    });
    for (const [i, step] of STEPS.entries()) {
      await page.emulateMedia({ reducedMotion: step.reducedMotion });
      await page.mouse.move(0, 0);
      await page.evaluate(() => {
        window.__pointerSeen.length = 0;
      });
      const card = page.locator("#content .album-card").nth(i);
      const box = await boxOf(card, `album card ${i}`);
      await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.3, { steps: 3 });
      await page.waitForFunction((n) => {
        const seen = window.__pointerSeen.filter((e) => e.index === n).map((e) => e.type);
        return seen.includes("pointerover") && seen.lastIndexOf("pointermove") > seen.indexOf("pointerover");
      }, i);
      if (step.tilts) {
        await page.waitForFunction((n) => {
          const el = document.querySelectorAll("#content .album-card")[n];
          return el.classList.contains("tilting") && el.style.getPropertyValue("--tilt-x") !== "";
        }, i);
      }
      const state = await card.evaluate((el) => ({ tilting: el.classList.contains("tilting"), x: el.style.getPropertyValue("--tilt-x") }));
      assert.equal(state.tilting, step.tilts, `${step.reducedMotion}: ${JSON.stringify(state)}`);
      if (!step.tilts) assert.equal(state.x, "");
    }
  });

  await context.close();
});

test("stacking order, the transport row and the toast", async (t) => {
  const { context, page } = await openPage({ width: 1280, height: 800 });
  await page.goto(server.base + "/#/home");
  await openView(page, "album");

  await t.test("layers", async () => {
    const LAYERS = [
      ["cmdk-overlay", "1220"],
      ["lightbox", "1200"],
      ["library-editor-overlay", "1200"],
      ["controller-prompt-overlay", "1200"],
      ["shortcut-help-overlay", "1200"],
      ["scan-panel-overlay", "1110"],
      ["lyrics-panel-overlay", "1105"],
      ["transport-panel-overlay", "1100"],
      ["confirm-backdrop", "300"],
      ["osk-overlay", "120"],
      ["controller-menu-overlay", "118"],
      ["alpha-rail", "60"],
    ];
    const got = await page.evaluate((list) => list.map(([cls]) => {
      const node = Object.assign(document.createElement("div"), { className: cls });
      node.style.position = "fixed";
      document.body.appendChild(node);
      const z = getComputedStyle(node).zIndex;
      node.remove();
      return [cls, z];
    }), LAYERS);
    assert.deepEqual(got, LAYERS);
  });

  const rows = () => page.evaluate(() => {
    const toast = document.getElementById("toast") || document.body.appendChild(Object.assign(document.createElement("div"), { id: "toast" }));
    toast.textContent = "Saved";
    toast.classList.add("show");
    toast.style.transition = "none";
    const box = toast.getBoundingClientRect();
    const out = {
      transport: document.getElementById("transport").getBoundingClientRect().height,
      hints: document.getElementById("controller-hints").getBoundingClientRect().height,
      toastGap: Math.round(innerHeight - box.bottom),
      toastCentre: Math.round(box.left + box.width / 2),
      toastZ: getComputedStyle(toast).zIndex,
    };
    toast.classList.remove("show");
    toast.style.removeProperty("transition");
    return out;
  });

  // The hint bar's row: none while no controller is in use.
  const hintRow = () => page.evaluate(() => parseFloat(getComputedStyle(document.body).getPropertyValue("--row-hints")));

  await t.test("an empty transport takes no row; the toast sits 16px above the bottom, with no hint bar without a controller", async () => {
    const hints = await hintRow();
    assert.equal(hints, 0);
    assert.deepEqual(await rows(), { transport: 0, hints, toastGap: hints + 16, toastCentre: 640, toastZ: "60" });
  });

  await t.test("a playing transport takes its row; the toast sits 16px above it", async () => {
    await page.click("#content .track-row .tname");
    await page.waitForFunction(() => document.querySelector("#transport .transport-bar"));
    const hints = await hintRow();
    assert.deepEqual(await rows(), { transport: 86, hints, toastGap: 86 + hints + 16, toastCentre: 640, toastZ: "60" });
    await shot(page, "album-playing-1280x800");
  });

  await t.test("transport-idle collapses the row", async () => {
    // Stopped, the transport marks the application idle itself.
    await page.click("#transport .transport-stop");
    await page.waitForFunction(() => document.getElementById("app").classList.contains("transport-idle"));
    const r = await rows();
    assert.deepEqual([r.transport, r.toastGap], [0, r.hints + 16]);
  });

  await t.test("the first-run setup shows the content and the hint bar alone", async () => {
    const hints = await hintRow();
    const got = await page.evaluate(() => {
      document.body.classList.add("setup-wizard-active");
      const shown = ["sidebar", "topbar", "transport", "sidebar-scrim"].map((id) => getComputedStyle(document.getElementById(id)).display);
      const content = document.getElementById("content").getBoundingClientRect();
      document.body.classList.remove("setup-wizard-active");
      return { shown, top: content.top, height: content.height };
    });
    assert.deepEqual(got, { shown: ["none", "none", "none", "none"], top: 0, height: 800 - hints });
  });

  await context.close();
});
