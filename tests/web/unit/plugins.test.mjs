// The client plug-in loader: which definitions register and with what, the
// versioned URLs, the files it accepts, and loads and reloads against a
// fake server, page and module import.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";

const plugins = await import("../../../web/ui/plugins.js");
const { pluginRegistry } = plugins;
const empty = () => Object.values(pluginRegistry).forEach((l) => (l.length = 0));

describe("registration", () => {
  beforeEach(empty);
  const draw = () => {};

  it("keeps a definition only with what it needs, and fills the defaults", () => {
    plugins.registerVisualizer({ id: "v1", draw });
    plugins.registerVisualizer({ id: "v2", name: "Bars", draw });
    plugins.registerVisualizer({ id: "v3" });
    plugins.registerVisualizer({ name: "no id", draw });
    plugins.registerHomeRail({ id: "r1", render: draw });
    plugins.registerHomeRail({ id: "r2", title: "Picks", render: "not a function" });
    plugins.registerEntitySection({ id: "s1", entityTypes: ["movies.decade", 7], render: draw });
    plugins.registerEntitySection({ id: "s2", entityTypes: "movies.decade", render: draw });
    plugins.registerNavItem({ id: "n1", label: "Notes" });
    plugins.registerNavItem({ id: "n2", label: "Board", icon: "♟", route: "#/mode/games", render: draw });
    plugins.registerNavItem({ id: "n3" });
    plugins.registerNavItem(null);
    plugins.registerHomeRail({ id: "r1", render: draw });
    assert.deepEqual(pluginRegistry.visualizers.map((v) => [v.id, v.name]), [["v1", "v1"], ["v2", "Bars"]]);
    assert.deepEqual(pluginRegistry.homeRails.map((r) => [r.id, r.title]), [["r1", "r1"], ["r1", "r1"]], "an id registered twice is kept twice");
    assert.deepEqual(pluginRegistry.entitySections.map((s) => [s.id, s.title, s.entityTypes]), [["s1", "s1", ["movies.decade", "7"]], ["s2", "s2", []]]);
    assert.deepEqual(pluginRegistry.navItems.map((n) => [n.id, n.label, n.icon, n.route, n.render === null]), [
      ["n1", "Notes", "◈", "#/plugin/n1", true],
      ["n2", "Board", "♟", "#/mode/games", false],
    ]);
  });
});

describe("plug-in files", () => {
  it("versions a URL by the plug-in's version and the load", () => {
    assert.equal(plugins.versionedPluginURL("/plugins/a/entry.js", "1.2 beta", 3), "/plugins/a/entry.js?v=1.2%20beta&load=3");
    assert.equal(plugins.versionedPluginURL("/plugins/a/entry.js?x=1", "", 1), "/plugins/a/entry.js?x=1&v=0&load=1");
  });

  it("accepts only this server's files under the plug-in's own folder", () => {
    const origin = "http://127.0.0.1:8770";
    const cases = [
      ["/plugins/a/entry.js", true],
      ["/plugins/a/js/deep/entry.js", true],
      ["http://127.0.0.1:8770/plugins/a/entry.css", true],
      ["/plugins/a/", false],
      ["/plugins/b/entry.js", false],
      ["/plugins/a/../b/entry.js", false],
      ["/plugins/ab/entry.js", false],
      ["/ui/app.js", false],
      ["http://127.0.0.2:8770/plugins/a/entry.js", false],
      ["//evil.example/plugins/a/entry.js", false],
      ["https://127.0.0.1:8770/plugins/a/entry.js", false],
      ["data:text/javascript,alert(1)", false],
      ["", false],
    ];
    for (const [url, want] of cases) assert.equal(plugins.ownPluginURL(url, "a", origin), want, url);
  });
});

describe("loading the active set", () => {
  let doc;
  let win;
  let answer;
  let imported;
  let logged;
  let restore;
  const events = () => win.events.filter((e) => e.type === plugins.PLUGINS_CHANGED_EVENT);
  const plugin = (id, extra = {}) => ({ id, name: id, version: "1", type: "ui", js: `/plugins/${id}/entry.js`, ...extra });

  beforeEach(() => {
    if (restore) restore();
    empty();
    doc = installFakeDocument();
    doc.head = doc.createElement("head");
    doc.documentElement.appendChild(doc.head);
    win = { events: [], dispatchEvent(e) { this.events.push(e); return true; } };
    answer = { activeClientPlugins: [] };
    imported = [];
    logged = [];
    restore = plugins.configurePlugins({
      api: { plugins: async () => (answer instanceof Error ? Promise.reject(answer) : answer) },
      window: () => win,
      document: () => doc,
      location: () => ({ origin: "http://127.0.0.1:8770" }),
      // Each module registers a rail as it is evaluated; "bad" fails.
      importModule: async (url) => {
        const u = new URL(url);
        imported.push(u.pathname + u.search);
        if (u.pathname.includes("/bad/")) throw new Error("syntax error");
        win.Duzazor.plugins.registerHomeRail({ id: u.pathname.split("/")[2], render: () => null });
      },
      log: (...args) => logged.push(args.slice(0, 2)),
    });
  });

  it("imports nothing the second time, and everything again when forced", async () => {
    answer = { activeClientPlugins: [plugin("one"), plugin("two", { css: "/plugins/two/entry.css" })] };
    assert.equal(await plugins.loadActivePlugins(), answer);
    const first = imported.splice(0);
    assert.equal(first.length, 2);
    assert.match(first[0], /^\/plugins\/one\/entry\.js\?v=1&load=\d+$/);
    assert.equal(events().length, 1);
    assert.equal(events()[0].detail, answer);
    assert.deepEqual(pluginRegistry.homeRails.map((r) => r.id), ["one", "two"]);
    assert.deepEqual(doc.querySelectorAll("link").map((l) => l.getAttribute("data-plugin-id")), ["two"]);

    await plugins.loadActivePlugins();
    assert.deepEqual([imported.length, events().length], [0, 1], "the same set imports nothing and sends no event");

    await plugins.loadActivePlugins({ force: true });
    assert.equal(imported.length, 2);
    assert.notEqual(imported[0], first[0], "a new load number evaluates the module afresh");
    assert.equal(events().length, 2);
    assert.deepEqual(pluginRegistry.homeRails.map((r) => r.id), ["one", "two"], "the registry was emptied first");
    assert.equal(doc.querySelectorAll("link").length, 1, "the style sheet keeps one link");
  });

  it("removes a gone plug-in's style sheet, keeps the global's other members, and logs and skips what fails", async () => {
    win.Duzazor = { keep: 42 };
    answer = { activeClientPlugins: [plugin("bad"), plugin("far", { js: "http://127.0.0.2/far.js", css: "//127.0.0.2/far.css" }), plugin("one", { css: "/plugins/one/entry.css" })] };
    await plugins.loadActivePlugins();
    assert.deepEqual(pluginRegistry.homeRails.map((r) => r.id), ["one"]);
    assert.deepEqual(logged, [["plugin load failed", "far"], ["plugin load failed", "far"], ["plugin load failed", "bad"]]);
    assert.deepEqual(imported.map((u) => u.split("?")[0]), ["/plugins/bad/entry.js", "/plugins/one/entry.js"], "nothing is asked of another origin");
    assert.deepEqual(doc.querySelectorAll("link").map((l) => l.getAttribute("data-plugin-id")), ["one"]);
    assert.equal(win.Duzazor.keep, 42);
    assert.equal(win.Duzazor.plugins.version, plugins.PLUGIN_API_VERSION);

    answer = { activeClientPlugins: [plugin("two")] };
    await plugins.loadActivePlugins();
    assert.equal(doc.querySelectorAll("link").length, 0, "the disabled plug-in's style sheet goes");
    assert.deepEqual(pluginRegistry.homeRails.map((r) => r.id), ["two"]);
  });

  it("rejects when the list cannot be had and keeps the registry", async () => {
    answer = { activeClientPlugins: [plugin("one")] };
    await plugins.loadActivePlugins();
    answer = new Error("offline");
    await assert.rejects(plugins.loadActivePlugins({ force: true }), /offline/);
    assert.deepEqual(pluginRegistry.homeRails.map((r) => r.id), ["one"]);
    answer = {};
    await plugins.loadActivePlugins();
    assert.deepEqual(pluginRegistry.homeRails, [], "an answer without a list has no active plug-ins");
  });
});
