// The controller menu: the actions it offers for cards and rows, their
// labels and title, opening, choosing and closing, and the quick menu.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument } from "./fake-dom.mjs";

const { ControllerMenu, contextualActions, contextualControlLabel, contextualMenuTitle } = await import("../../../web/controller/menu.js");
const { quickMenuEntries } = await import("../../../web/shell/shortcuts.js");
const { el } = await import("../../../web/ui/ui.js");

let doc;
beforeEach(() => {
  doc = installFakeDocument();
});

const heart = (on) => el("button", { type: "button", class: "heart" + (on ? " on" : ""), "aria-label": "Favorite", "aria-pressed": on ? "true" : "false" }, on ? "♥" : "♡");

// A card as the views draw it: a heart beside an overflow menu that holds
// its own heart among the other buttons.
function card(clicks) {
  const item = (label) => el("button", { type: "button", class: "menu-item", onclick: () => clicks.push(label) }, label);
  const menuHeart = heart(false);
  menuHeart.onclick = () => clicks.push("menu heart");
  const details = el("details", { class: "action-overflow card-overflow", "data-context-title": "Dawn Chorus" }, [
    el("summary", { "aria-label": "More actions for Dawn Chorus" }, "⋯"),
    el("div", { class: "menu-panel", role: "menu" }, [item("Play"), menuHeart, item("Add to Playlist"), el("button", { type: "button", disabled: true }, "Get Info")]),
  ]);
  const outerHeart = heart(false);
  outerHeart.onclick = () => clicks.push("card heart");
  const node = el("div", { class: "card", tabindex: "0", "aria-label": "Open Dawn Chorus", "data-context-title": "Dawn Chorus" }, [
    el("div", { class: "card-actions" }, [outerHeart, details]),
    el("div", { class: "card-title" }, "Dawn Chorus"),
  ]);
  doc.body.appendChild(node);
  return { node, details, outerHeart };
}

const labels = () => doc.querySelectorAll(".controller-menu-action").map((b) => b.textContent);

class FakeInput extends EventTarget {
  emit(action, phase = "press") {
    const ev = new CustomEvent("controlleraction", { cancelable: true, detail: { action, source: "gamepad", phase, value: 1 } });
    this.dispatchEvent(ev);
    return ev.defaultPrevented;
  }
}

describe("contextual actions", () => {
  it("a card with a menu and a heart offers the menu's buttons and Add to Favorites once", () => {
    const clicks = [];
    const { node, details } = card(clicks);
    details.open = true;
    const menu = new ControllerMenu({});
    assert.equal(menu.openFor(node), true);
    assert.deepEqual(labels(), ["Play", "Add to Favorites", "Add to Playlist"]);
    assert.equal(details.open, false, "the overflow menu itself closes");
    assert.equal(doc.querySelector(".controller-menu-title").textContent, "Actions · Dawn Chorus");
    doc.querySelectorAll(".controller-menu-action")[1].click();
    assert.deepEqual(clicks, ["menu heart"]);
    assert.equal(menu.isOpen(), false);
  });

  it("labels controls by their state, name, title or text, once per label", () => {
    const cases = [
      [heart(false), "Add to Favorites"],
      [heart(true), "Remove from Favorites"],
      [el("button", { class: "watch-toggle", "aria-pressed": "false" }, "✓"), "Mark Watched"],
      [el("button", { class: "watch-toggle", "aria-pressed": "true" }, "✓"), "Mark Unwatched"],
      [el("button", { "aria-label": "Start radio", title: "Radio" }, "📻"), "Start radio"],
      [el("button", { title: "Shuffle" }, "🔀"), "Shuffle"],
      [el("button", {}, "  Play   next "), "Play next"],
    ];
    for (const [control, want] of cases) assert.equal(contextualControlLabel(control), want);
    const actions = contextualActions([heart(false), el("button", {}, ""), el("button", { disabled: true }, "Gone"), heart(false), el("button", {}, "Share")]);
    assert.deepEqual(
      actions.map((a) => [a.label, a.key]),
      [
        ["Add to Favorites", "context:0"],
        ["Share", "context:1"],
      ],
    );
  });

  it("titles the menu from the nearest named thing, without a leading verb", () => {
    const page = (children) => {
      const node = el("div", { class: "page" }, [el("h1", {}, "Play Kind of Blue"), ...children]);
      doc.body.appendChild(node);
      return node;
    };
    const b = () => el("button", { "aria-label": "Resume Episode 3" }, "▶");
    const cases = [
      () => {
        const details = el("details", { "data-context-title": "Open Night Drive" });
        return [b(), null, details, "Night Drive"];
      },
      () => {
        const scope = el("div", { class: "track-row", "aria-label": "Play So What" });
        return [b(), scope, null, "So What"];
      },
      () => {
        const active = b();
        page([active]);
        return [active, null, null, "Kind of Blue"];
      },
      () => [b(), null, null, "Episode 3"],
      () => [el("button", {}, "x"), null, null, "Selected item"],
      () => [el("button", { "aria-label": "Play" }), null, null, "Play"],
    ];
    for (const make of cases) {
      const [active, scope, details, want] = make();
      assert.equal(contextualMenuTitle(active, scope, details), want);
    }
  });

  it("takes over a click on an overflow menu's summary, for pointer users too", () => {
    const { details } = card([]);
    const menu = new ControllerMenu({});
    menu.start();
    const summary = details.querySelector("summary");
    let prevented = false;
    doc.dispatchEvent({ type: "click", target: summary, preventDefault: () => (prevented = true) });
    assert.equal(prevented, true, "the native toggle is prevented");
    assert.equal(details.open, false);
    assert.deepEqual(labels(), ["Play", "Add to Favorites", "Add to Playlist"]);
    menu.close(true);
    assert.equal(doc.activeElement, summary, "closing gives the focus to the summary");
    const plain = el("details", {}, el("summary", {}, "More"));
    doc.body.appendChild(plain);
    prevented = false;
    doc.dispatchEvent({ type: "click", target: plain.querySelector("summary"), preventDefault: () => (prevented = true) });
    assert.equal(prevented, false, "other details toggle as usual");
    assert.equal(menu.isOpen(), false);
  });

  it("opens nothing for an element outside any card or row", () => {
    const lone = el("button", {}, "Alone");
    doc.body.appendChild(lone);
    assert.equal(new ControllerMenu({}).openFor(lone), false);
    assert.equal(doc.querySelector(".controller-menu-overlay"), null);
  });
});

describe("controller menu", () => {
  it("shows only usable actions, focuses the first and keys them", () => {
    const menu = new ControllerMenu({});
    const run = () => {};
    assert.equal(menu.open("Nothing", [{ label: "Off", run, disabled: true }, { label: "", run }, { label: "No run" }]), false);
    assert.equal(doc.querySelector(".controller-menu-overlay"), null);
    assert.equal(menu.open(null, [{ label: "Off", run, disabled: true }, { label: "One", run }, { label: "Two", key: "mine", run }]), true);
    assert.deepEqual(labels(), ["One", "Two"]);
    assert.deepEqual(
      doc.querySelectorAll(".controller-menu-action").map((b) => b.getAttribute("data-focus-key")),
      ["controller-action:0", "mine"],
    );
    assert.equal(doc.querySelector(".controller-menu-title").textContent, "Actions");
    assert.equal(doc.activeElement.textContent, "One");
    assert.equal(doc.querySelector(".controller-menu-close").getAttribute("aria-label"), "Close actions");
  });

  it("back closes it and gives the focus back; choosing runs without restoring it", () => {
    const pad = new FakeInput();
    const menu = new ControllerMenu({ input: pad });
    menu.start();
    const { node } = card([]);
    node.focus();
    menu.openFor(node);
    assert.equal(pad.emit("back", "release"), false, "a release is ignored");
    assert.equal(pad.emit("back"), true);
    assert.equal(menu.isOpen(), false);
    assert.equal(doc.activeElement, node);
    assert.equal(pad.emit("back"), false, "with the menu closed back goes on");

    const ran = [];
    const other = el("button", {}, "Elsewhere");
    doc.body.appendChild(other);
    menu.open("Pick", [{ label: "Go", run: () => ran.push(doc.activeElement === other) }], node);
    doc.querySelector(".controller-menu-action").click();
    assert.deepEqual(ran, [false], "the action runs after the menu closed, focus not restored");
    assert.equal(doc.querySelector(".controller-menu-overlay"), null);
  });

  it("returns the focus to the element focused at opening when the invoker left", () => {
    const menu = new ControllerMenu({});
    const opener = el("button", {}, "Opener");
    const invoker = el("button", {}, "Invoker");
    doc.body.appendChild(opener);
    doc.body.appendChild(invoker);
    opener.focus();
    menu.open("T", [{ label: "A", run() {} }], invoker);
    invoker.remove();
    menu.close(true);
    assert.equal(doc.activeElement, opener);
  });
});

describe("quick menu", () => {
  it("orders its entries for no track, audio and video", () => {
    const cases = [
      [null, false, ["Search", "Now Playing", "Queue", "Home", "Playlists", "Settings"]],
      [{ id: "t" }, false, ["Search", "Now Playing", "Queue", "Lyrics", "Visualizer", "Playback settings", "Home", "Playlists", "Settings"]],
      [{ id: "v" }, true, ["Search", "Now Playing", "Queue", "Home", "Full-screen video", "Playback settings", "Playlists", "Settings"]],
    ];
    for (const [track, video, want] of cases) assert.deepEqual(quickMenuEntries(track, video).map((e) => e.label), want);
    assert.deepEqual(
      quickMenuEntries({ id: "t" }, false).map((e) => e.key),
      ["quick:search", "quick:now-playing", "quick:queue", "quick:lyrics", "quick:visualizer", "quick:playback-settings", "quick:home", "quick:playlists", "quick:settings"],
    );
  });
});
