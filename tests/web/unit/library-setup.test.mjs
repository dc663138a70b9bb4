// The library manager, the storage picker and the prompts on a fake
// document: folder labels and identities, SMB locations, breadcrumbs, when
// setup opens by itself, stale browse answers, which saves start a scan,
// the live scan rows, and the prompts' keys.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { installFakeDocument, MemoryStorage } from "./fake-dom.mjs";

globalThis.localStorage = new MemoryStorage();
const setup = await import("../../../web/pages/library-setup/library-setup.js");
const picker = await import("../../../web/pages/library-setup/storage-picker.js");
const prompt = await import("../../../web/ui/prompt.js");
const { OnScreenKeyboard } = await import("../../../web/controller/osk.js");

let doc;

// Document key listeners, capture ones first, as the browser runs them
// for a key that reaches the document.
function withListeners(d) {
  const listeners = [];
  d.addEventListener = (type, fn, capture) => listeners.push({ type, fn, capture: !!capture });
  d.removeEventListener = (type, fn, capture) => {
    const i = listeners.findIndex((l) => l.type === type && l.fn === fn && l.capture === !!capture);
    if (i >= 0) listeners.splice(i, 1);
  };
  d.key = (key, target = d.activeElement) => {
    const ev = {
      key,
      target,
      stopped: false,
      defaultPrevented: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      stopPropagation() {
        this.stopped = true;
      },
      stopImmediatePropagation() {
        this.stopped = true;
      },
    };
    const ordered = [...listeners.filter((l) => l.capture), ...listeners.filter((l) => !l.capture)];
    for (const l of ordered) {
      if (l.type !== "keydown" || !listeners.includes(l)) continue;
      l.fn(ev);
      if (ev.stopped) break;
    }
    return ev;
  };
  d.listenerCount = () => listeners.length;
  return d;
}

beforeEach(() => {
  doc = withListeners(installFakeDocument());
  globalThis.localStorage = new MemoryStorage();
  globalThis.window = {};
});

// A promise with its resolve and reject at hand.
function controlled() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setImmediate(r));

describe("folder labels and values", () => {
  it("shows addresses as people read them", () => {
    const table = [
      ["file:///srv/music/Jazz%20Hits", "/srv/music/Jazz Hits"],
      ["file://localhost/mnt/nas", "/mnt/nas"],
      ["smb://nas/music/a%20b", "nas › music › a b"],
      ["smb://nas", "nas"],
      ["smb:///music", "music"],
      ["smb://", "Network"],
      ["/srv/music", "/srv/music"],
      ["\\\\nas\\music", "\\\\nas\\music"],
      ["file:///bad%zz", "/bad%zz"],
    ];
    for (const [value, want] of table) assert.equal(setup.folderLabel(value), want, value);
  });

  it("reads stored folders and sends each one's value", () => {
    const table = [
      [{ uri: "file:///srv/music", kind: "local" }, "local", "file:///srv/music", "/srv/music"],
      [{ uri: "smb://nas/media/tv", kind: "local" }, "smb", "smb://nas/media/tv", "nas › media › tv"],
      [{ uri: "SMB://nas/media", kind: "" }, "smb", "SMB://nas/media", "nas › media"],
      [{ path: "/srv/a", uri: "file:///srv/a", kind: "local" }, "local", "/srv/a", "/srv/a"],
      ["smb://nas/x", "smb", "smb://nas/x", "nas › x"],
      ["/mnt/music", "local", "/mnt/music", "/mnt/music"],
    ];
    for (const [stored, kind, value, id] of table) {
      const f = setup.editorFolder(stored);
      assert.equal(f.kind, kind, JSON.stringify(stored));
      assert.equal(setup.folderValue(f), value, JSON.stringify(stored));
      assert.equal(setup.folderIdentity(f), id, JSON.stringify(stored));
    }
  });

  it("knows a folder picked anew as the one stored", () => {
    const stored = setup.editorFolder({ uri: "file:///srv/music", kind: "local" });
    assert.equal(setup.folderIdentity({ kind: "local", path: "/srv/music", uri: "file:///srv/music" }), setup.folderIdentity(stored));
    assert.notEqual(setup.folderIdentity({ kind: "local", path: "/srv/music2" }), setup.folderIdentity(stored));
    assert.equal(setup.folderIdentity({ kind: "smb", uri: "smb://nas/m" }), setup.folderIdentity(setup.editorFolder("smb://nas/m")));
  });

  it("summarises a library row", () => {
    const table = [
      [{ modeId: "music", folders: [{ uri: "file:///srv/music" }] }, "Music · /srv/music"],
      [{ type: "tv", folders: ["smb://nas/tv", "/srv/tv"] }, "TV · 2 folders · nas › tv · /srv/tv"],
      [{ modeId: "home-videos", folders: [] }, "Home Videos"],
      [{ folders: ["/a"] }, "Library · /a"],
    ];
    for (const [lib, want] of table) assert.equal(setup.librarySummary(lib), want);
  });

  it("offers each mode once, else the fallback modes", () => {
    const ids = (list) => setup.modeChoices(list).map((m) => m.id);
    assert.deepEqual(ids([{ id: "music" }, { id: "" }, null, { id: "music", name: "Again" }, { id: " tv " }]), ["music", "tv"]);
    assert.deepEqual(ids([]), ["music", "movies", "tv"]);
    assert.deepEqual(ids(undefined), ["music", "movies", "tv"]);
    assert.equal(setup.modeDefaultName({ id: "tv" }), "Tv");
    assert.equal(setup.modeDefaultName({ id: "tv", name: "TV Shows" }), "TV Shows");
  });
});

describe("SMB locations", () => {
  it("parses both spellings and names what is missing", () => {
    const table = [
      ["\\\\nas\\music\\a b", { host: "nas", share: "music", root: "smb://nas/music", target: "smb://nas/music/a b" }],
      ["SMB://h/s/x", { host: "h", share: "s", root: "smb://h/s", target: "smb://h/s/x" }],
      ["  smb://h/s/  ", { host: "h", share: "s", root: "smb://h/s", target: "smb://h/s" }],
      ["smb://h", { error: "Network share must include a host and share" }],
      ["\\\\nas", { error: "Network share must include a host and share" }],
      ["ftp://x", { error: "Use smb://host/share or \\\\host\\share" }],
      ["nas/music", { error: "Use smb://host/share or \\\\host\\share" }],
      ["", { error: "Network share location is required" }],
      ["   ", { error: "Network share location is required" }],
    ];
    for (const [text, want] of table) {
      const got = picker.parseSMBLocation(text);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(text)} ${k}`);
      if (!want.error) assert.equal(got.error, undefined, text);
    }
  });

  it("finds an SMB folder's parent", () => {
    const table = [
      ["smb://h/s", ""],
      ["smb://h/s/a", "smb://h/s"],
      ["smb://h/s/a/b", "smb://h/s/a"],
      ["/srv", ""],
    ];
    for (const [uri, want] of table) assert.equal(picker.smbParent(uri), want, uri);
  });

  it("lists a share without a name as a source that cannot be browsed", () => {
    const sources = picker.sourcesFor([{ host: "nas", share: "media", user: "ann" }, { host: "box", share: "" }, { host: "" }]);
    assert.deepEqual(
      sources.map((s) => [s.label, s.sub, s.disabled]),
      [
        ["Local", "This server", false],
        ["smb://nas/media", "ann", false],
        ["smb://box/*", "Add a share name to browse", true],
      ],
    );
  });
});

describe("breadcrumbs", () => {
  it("splits local paths at their root", () => {
    const table = [
      ["C:\\", [["C:", "C:/"]]],
      ["C:\\Music\\Rock", [["C:", "C:/"], ["Music", "C:/Music"], ["Rock", "C:/Music/Rock"]]],
      ["//host/share", [["//host/share", "//host/share"]]],
      ["\\\\host\\share\\a", [["//host/share", "//host/share"], ["a", "//host/share/a"]]],
      ["/", [["/", "/"]]],
      ["/srv/music/a b", [["/", "/"], ["srv", "/srv"], ["music", "/srv/music"], ["a b", "/srv/music/a b"]]],
    ];
    for (const [path, want] of table) {
      assert.deepEqual(picker.localCrumbs(path).map((c) => [c.label, c.path]), want, path);
    }
  });

  it("starts SMB crumbs at the share root", () => {
    assert.deepEqual(
      picker.smbCrumbs("smb://nas/media/Jazz%20Hits/1999").map((c) => [c.label, c.uri]),
      [
        ["smb://nas/media", "smb://nas/media"],
        ["Jazz Hits", "smb://nas/media/Jazz%20Hits"],
        ["1999", "smb://nas/media/Jazz%20Hits/1999"],
      ],
    );
  });
});

describe("when setup opens by itself", () => {
  it("only for an empty list in a browser that has not finished it", () => {
    const table = [
      [[], null, true],
      [[], "1", false],
      [[], "0", true],
      [[{ id: "a" }], null, false],
      [null, null, false],
      [undefined, null, false],
    ];
    for (const [libs, stored, want] of table) {
      globalThis.localStorage = new MemoryStorage(stored === null ? {} : { "quorvex.setupWizard.complete": stored });
      assert.equal(setup.shouldShowSetupWizard(libs), want, `${JSON.stringify(libs)} ${stored}`);
    }
  });

  it("counts unreadable storage as not finished and survives a failed write", () => {
    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    };
    assert.equal(setup.setupWizardCompleted(), false);
    assert.doesNotThrow(() => setup.markSetupWizardComplete());
    assert.equal(setup.shouldShowSetupWizard([]), true);
    globalThis.localStorage = new MemoryStorage();
    setup.markSetupWizardComplete();
    assert.equal(setup.shouldShowSetupWizard([]), false);
  });
});

describe("storage picker", () => {
  function fakeApi() {
    const calls = [];
    const pending = new Map();
    return {
      calls,
      pending,
      fsBrowse(path) {
        calls.push(path);
        const c = controlled();
        pending.set(path, c);
        return c.promise;
      },
      smbBrowse: async () => ({ entries: [] }),
      smbShares: async () => [],
    };
  }
  const rows = (node) => node.querySelectorAll(".storage-row-name").map((n) => n.textContent);
  const answer = (path, names) => ({
    path,
    uri: "file://" + path,
    parent: "/",
    entries: names.map((n) => ({ name: n, path: path + "/" + n, isDir: true })),
  });

  it("drops a browse answer that comes after a newer browse started", async () => {
    const api = fakeApi();
    const chosen = [];
    const node = picker.createStoragePicker((f) => chosen.push(f), { api, toast: () => {} });
    doc.body.appendChild(node);
    assert.deepEqual(api.calls, [""], "Local opens at once at the server's home folder");
    node.storagePicker.browse({ kind: "local", path: "/first" });
    node.storagePicker.browse({ kind: "local", path: "/second" });
    api.pending.get("/second").resolve(answer("/second", ["b1", "b2"]));
    await settle();
    api.pending.get("/first").resolve(answer("/first", ["a1"]));
    api.pending.get("").resolve(answer("/home/x", ["h"]));
    await settle();
    assert.deepEqual(rows(node), ["b1", "b2"]);
    assert.equal(node.querySelector(".storage-status").textContent, "/second");
    assert.ok(chosen.every((f) => f === undefined), "each browse clears the choice");
    assert.deepEqual(
      node.querySelectorAll(".storage-crumb").map((c) => c.textContent),
      ["/", "second"],
    );
  });

  it("shows a failed browse in the browser and as a toast, and cannot select it", async () => {
    const api = fakeApi();
    const toasts = [];
    const node = picker.createStoragePicker(() => {}, { api, toast: (m) => toasts.push(m) });
    api.pending.get("").reject(new Error("local folder browse is restricted to the local console"));
    await settle();
    assert.equal(node.querySelector(".storage-error").textContent, "local folder browse is restricted to the local console");
    assert.ok(toasts.includes("local folder browse is restricted to the local console"));
    const select = node.querySelectorAll(".storage-tools .btn").find((b) => b.textContent === "Select this folder");
    assert.equal(select.disabled, true);
  });

  it("hands a typed path over as the server wrote it back", async () => {
    const api = fakeApi();
    const chosen = [];
    const toasts = [];
    const node = picker.createStoragePicker((f) => chosen.push(f), { api, toast: (m) => toasts.push(m) });
    const input = node.querySelector(".storage-path-input");
    input.value = "   ";
    await node.storagePicker.usePath();
    assert.deepEqual(toasts, ["Enter a folder path"]);
    input.value = "/srv/music/";
    const done = node.storagePicker.usePath();
    api.pending.get("/srv/music/").resolve(answer("/srv/music", []));
    await done;
    assert.equal(input.value, "/srv/music");
    assert.deepEqual(chosen.filter(Boolean), [{ kind: "local", path: "/srv/music", uri: "file:///srv/music" }]);
    assert.equal(node.querySelector(".storage-empty").textContent, "No folders");
  });
});

describe("library manager", () => {
  function harness({ libraries = [], firstRun = false, scanFails = false, api: overrides = {} } = {}) {
    const calls = [];
    const toasts = [];
    const pickers = [];
    let libs = libraries;
    const api = {
      createLibrary: async (body) => {
        calls.push(["create", body]);
        return { id: "new1", ...body };
      },
      updateLibrary: async (id, body) => {
        calls.push(["update", id, body]);
        return { id, ...body };
      },
      deleteLibrary: async (id) => {
        calls.push(["delete", id]);
        return { deleted: true };
      },
      scanLibrary: async (id) => {
        calls.push(["scan", id]);
        if (scanFails) throw new Error("scanner busy");
        return {};
      },
      enrichLibrary: async (id) => calls.push(["enrich", id]),
      ...overrides,
    };
    const mount = doc.createElement("div");
    doc.body.appendChild(mount);
    const listeners = new Set();
    let entries = [];
    const scan = {
      nudge: () => calls.push(["nudge"]),
      snapshot: () => ({ entries }),
      renderRow: (row) => doc.createElement("div").appendChild(doc.createTextNode(`${row.processed} processed`)).parentNode,
      subscribe: (fn) => {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
    };
    const manager = setup.renderSetupWizard(
      mount,
      {
        firstRun,
        getModes: () => [{ id: "music", name: "Music" }, { id: "tv", name: "TV Shows" }],
        getLibraries: () => libs,
        refreshLibraries: async (force) => {
          calls.push(["refresh", force]);
          return libs;
        },
        scan,
        onDone: () => calls.push(["done"]),
      },
      {
        api,
        toast: (m) => toasts.push(m),
        confirm: async (opts) => {
          calls.push(["confirm", opts.title]);
          return true;
        },
        picker: (onChoose) => {
          pickers.push(onChoose);
          return doc.createElement("div");
        },
      },
    );
    return {
      manager,
      mount,
      calls,
      toasts,
      pickers,
      listeners,
      setLibraries: (l) => (libs = l),
      setEntries: (e) => (entries = e),
    };
  }
  const button = (root, text) => root.querySelectorAll("button").find((b) => b.textContent === text);
  const editorNode = () => doc.querySelector(".library-editor");

  it("creates a library from its folders, scans it and tells where progress is", async () => {
    const h = harness({ firstRun: true });
    assert.ok(editorNode(), "first run with no libraries opens the editor");
    const save = button(editorNode(), "Create library");
    assert.equal(save.disabled, true, "no folder, no create");
    button(editorNode(), "+ Add folder").click();
    h.pickers[0]({ kind: "local", path: "/srv/music", uri: "file:///srv/music" });
    assert.equal(doc.querySelector(".library-picker"), null, "a chosen folder closes the picker");
    button(editorNode(), "+ Add folder").click();
    h.pickers[1]({ kind: "local", path: "/srv/music", uri: "" });
    assert.deepEqual(h.toasts, ["That folder is already included"]);
    assert.ok(doc.querySelector(".library-picker"), "a refused folder leaves the picker open");
    const select = doc.querySelector(".library-mode-select");
    select.value = "tv";
    select.onchange();
    assert.equal(doc.querySelector(".library-name-input").value, "TV Shows", "the default name follows the mode");
    save.click();
    await settle();
    assert.deepEqual(h.calls.slice(0, 4), [
      ["create", { name: "TV Shows", folders: ["/srv/music"], modeId: "tv", type: "tv" }],
      ["scan", "new1"],
      ["nudge"],
      ["refresh", true],
    ]);
    assert.equal(editorNode(), null);
    assert.equal(h.toasts.at(-1), "Library created. Scan progress is in Activity.");
  });

  it("scans after an edit only when the folders changed", async () => {
    const lib = { id: "L1", name: "Music", modeId: "music", folders: [{ uri: "file:///srv/b", kind: "local" }, { uri: "file:///srv/a", kind: "local" }] };
    const table = [
      ["name only", () => {
        const name = doc.querySelector(".library-name-input");
        name.value = "  House  ";
        name.oninput();
      }, { name: "House", folders: ["file:///srv/b", "file:///srv/a"] }, false],
      ["folder removed", () => {
        doc.querySelectorAll(".library-folder-remove")[0].click();
      }, { name: "Music", folders: ["file:///srv/a"] }, true],
      ["folder added", (hh) => {
        button(editorNode(), "+ Add folder").click();
        hh.pickers[0]({ kind: "smb", uri: "smb://nas/m" });
      }, { name: "Music", folders: ["file:///srv/b", "file:///srv/a", "smb://nas/m"] }, true],
    ];
    for (const [what, change, body, scans] of table) {
      doc = withListeners(installFakeDocument());
      const h = harness({ libraries: [lib] });
      assert.equal(editorNode(), null, "the list shows first");
      button(h.mount, "Edit").click();
      assert.equal(doc.querySelector(".library-mode-select").hasAttribute("disabled"), true);
      change(h);
      button(editorNode(), "Save changes").click();
      await settle();
      assert.deepEqual(h.calls[0], ["update", "L1", body], what);
      assert.equal(h.calls.some((c) => c[0] === "scan"), scans, what);
      assert.equal(h.toasts.at(-1), "Library saved", what);
    }
  });

  it("keeps a saved library when its scan cannot start", async () => {
    const h = harness({ scanFails: true });
    button(h.mount, "Add media library").click();
    button(editorNode(), "+ Add folder").click();
    h.pickers[0]({ kind: "local", path: "/x" });
    button(editorNode(), "Create library").click();
    await settle();
    assert.equal(h.toasts.at(-1), "Library created; scan could not start: scanner busy");
    assert.equal(editorNode(), null);
  });

  it("shows a refused save or delete in the editor and stays open", async () => {
    const refusal = new Error("library management is restricted to the local console");
    for (const action of ["Save changes", "Delete library"]) {
      doc = withListeners(installFakeDocument());
      const h = harness({
        libraries: [{ id: "L1", name: "M", modeId: "music", folders: ["/a"] }],
        api: { updateLibrary: async () => Promise.reject(refusal), deleteLibrary: async () => Promise.reject(refusal) },
      });
      button(h.mount, "Edit").click();
      button(editorNode(), action).click();
      await settle();
      const alert = doc.querySelector(".library-editor-error");
      assert.equal(alert.textContent, refusal.message, action);
      assert.equal(alert.getAttribute("role"), "alert");
      assert.ok(editorNode(), action);
      assert.equal(button(editorNode(), "Save changes").disabled, false, "no longer busy");
    }
  });

  it("asks before deleting and tells that files stay", async () => {
    const h = harness({ libraries: [{ id: "L1", name: "Jazz", modeId: "music", folders: ["/a"] }] });
    button(h.mount, "Edit").click();
    button(editorNode(), "Delete library").click();
    await settle();
    assert.deepEqual(h.calls.slice(0, 3), [["confirm", "Delete Jazz?"], ["delete", "L1"], ["refresh", true]]);
    assert.equal(h.toasts.at(-1), "Library deleted. Source files were not changed.");
    assert.equal(editorNode(), null);
  });

  it("closes the picker, then the editor, on Escape, and stops listening at teardown", () => {
    const h = harness({ libraries: [] });
    button(h.mount, "Add media library").click();
    button(editorNode(), "+ Add folder").click();
    assert.ok(doc.querySelector(".library-picker"));
    doc.key("Escape");
    assert.equal(doc.querySelector(".library-picker"), null);
    assert.ok(editorNode());
    h.manager.editor.busy = true;
    doc.key("Escape");
    assert.ok(editorNode(), "nothing closes while a request runs");
    h.manager.editor.busy = false;
    doc.key("Escape");
    assert.equal(editorNode(), null);
    setup.teardownSetupWizard();
    assert.equal(doc.listenerCount(), 0);
  });

  it("draws each library's live scan row in first-run form", () => {
    const h = harness({ firstRun: true, libraries: [{ id: "L1", name: "A", modeId: "music", folders: [] }, { id: "L2", modeId: "tv", folders: [] }] });
    assert.equal(editorNode(), null, "first run with libraries shows the list");
    assert.equal(button(h.mount, "Finish").textContent, "Finish");
    h.setEntries([{ libraryId: "L2", processed: 5 }, { libraryId: "L1", processed: 7 }]);
    for (const fn of h.listeners) fn();
    const scanText = (id) => h.mount.querySelector(`[data-library-id=${id}] .library-row-scan`).textContent;
    assert.equal(scanText("L1"), "7 processed");
    assert.equal(scanText("L2"), "5 processed");
    assert.equal(h.mount.querySelectorAll(".library-name")[1].textContent, "TV Shows", "an unnamed library shows its mode's name");
    button(h.mount, "Finish").click();
    assert.equal(globalThis.localStorage.getItem("quorvex.setupWizard.complete"), "1");
    assert.deepEqual(h.calls.at(-1), ["done"]);
    setup.teardownSetupWizard();
    assert.equal(h.listeners.size, 0, "teardown unsubscribes");
  });

  it("shows a library's scan progress in the manager while the scan runs, and none once it ends", () => {
    const h = harness({ libraries: [{ id: "L1", name: "A", modeId: "music", folders: [] }, { id: "L2", name: "B", modeId: "tv", folders: [] }] });
    const scanText = (id) => h.mount.querySelector(`[data-library-id=${id}] .library-row-scan`).textContent;
    assert.equal(h.listeners.size, 1, "the manager follows the scan progress");
    h.setEntries([{ libraryId: "L1", phase: "walking", processed: 7 }, { libraryId: "L2", phase: "done", processed: 5 }]);
    for (const fn of h.listeners) fn();
    assert.deepEqual([scanText("L1"), scanText("L2")], ["7 processed", ""]);
    h.setEntries([{ libraryId: "L1", phase: "done", processed: 9 }]);
    for (const fn of h.listeners) fn();
    assert.equal(scanText("L1"), "");
    setup.teardownSetupWizard();
    assert.equal(h.listeners.size, 0, "teardown unsubscribes");
  });
});

describe("prompts", () => {
  it("answers a confirm prompt with Enter or Escape and gives the focus back", async () => {
    const before = doc.createElement("button");
    doc.body.appendChild(before);
    before.focus();
    for (const [key, want] of [["Enter", true], ["Escape", false]]) {
      const answer = prompt.requestConfirm({ title: "Delete Jazz?", confirmLabel: "Delete library" });
      const panel = doc.querySelector(".controller-prompt-panel");
      assert.equal(panel.getAttribute("data-focus-container"), "controller-prompt");
      assert.equal(doc.activeElement.getAttribute("data-focus-key"), "prompt:cancel");
      assert.equal(doc.querySelector("[data-focus-key=prompt:accept]").textContent, "Delete library");
      const ev = doc.key(key);
      assert.equal(ev.stopped, true, "the prompt consumes the key");
      assert.equal(await answer, want, key);
      assert.equal(doc.querySelector(".controller-prompt-overlay"), null);
      assert.equal(doc.activeElement, before);
    }
  });

  it("answers a text prompt with the trimmed text, or null", async () => {
    const table = [
      [(input) => doc.key("Enter", input), "  Road Trip  ", "Road Trip"],
      [(input) => doc.key("Enter", input), "   ", ""],
      [() => doc.key("Escape"), "typed", null],
      [() => doc.querySelector(".controller-prompt-overlay").click(), "typed", null],
      [() => doc.querySelector("[data-focus-key=prompt:accept]").click(), " x ", "x"],
    ];
    for (const [act, typed, want] of table) {
      const answer = prompt.requestText({ value: "old" });
      const input = doc.querySelector(".controller-prompt-input");
      assert.equal(doc.activeElement, input);
      assert.equal(input.value, "old");
      assert.equal(doc.querySelector(".controller-prompt-title").textContent, "Enter a name");
      assert.equal(doc.querySelector("[data-focus-key=prompt:accept]").textContent, "Create");
      input.value = typed;
      doc.key("Enter", doc.body);
      assert.ok(doc.querySelector(".controller-prompt-overlay"), "Enter outside the field does not accept");
      act(input);
      assert.equal(await answer, want, JSON.stringify(typed));
    }
  });

  it("leaves the keys of an on-screen keyboard over its field to that keyboard", async () => {
    const answer = prompt.requestText({ value: "Mix" });
    const input = doc.querySelector(".controller-prompt-input");
    const osk = new OnScreenKeyboard({});
    osk.open(input);
    for (const key of ["Escape", "Enter"]) {
      const ev = doc.key(key, doc.querySelector(".osk-key"));
      assert.equal(ev.stopped, false, key);
      assert.ok(doc.querySelector(".controller-prompt-overlay"), key + " leaves the prompt open");
    }
    osk.close(false);
    doc.key("Escape");
    assert.equal(await answer, null);
  });
});
