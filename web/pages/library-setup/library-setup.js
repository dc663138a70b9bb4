// The library manager: the one place where media libraries are created,
// edited, rescanned, refreshed and deleted. It is also the first-run setup
// of a new installation. Creating a library needs a content type and at
// least one folder; scanning and metadata work continue in Activity.

import { scanActive } from "../../data/scans.js";
import { api as defaultApi } from "../../data/api.js";
import { requestConfirm as defaultConfirm } from "../../ui/prompt.js";
import { createStoragePicker, decodePart } from "./storage-picker.js";
import { clear, el, toast as defaultToast } from "../../ui/ui.js";

const COMPLETE_KEY = "quorvex.setupWizard.complete";

export const FALLBACK_MODES = [
  { id: "music", name: "Music" },
  { id: "movies", name: "Movies" },
  { id: "tv", name: "TV Shows" },
];

const MODE_ICONS = {
  music: "\u266A",
  movies: "\u25A3",
  tv: "\u25A4",
  games: "\u25C6",
  comics: "\u25A7",
  audiobooks: "\u25C7",
  podcasts: "\u25CC",
};

// --- the completed flag ---

export function setupWizardCompleted() {
  try {
    return globalThis.localStorage.getItem(COMPLETE_KEY) === "1";
  } catch {
    return false;
  }
}

export function markSetupWizardComplete() {
  try {
    globalThis.localStorage.setItem(COMPLETE_KEY, "1");
  } catch {
    /* a browser without storage asks again next time */
  }
}

// Whether the first-run setup should open by itself for this library list.
export function shouldShowSetupWizard(libraries) {
  return Array.isArray(libraries) && libraries.length === 0 && !setupWizardCompleted();
}

// --- names and labels ---

export function modeIcon(id) {
  return MODE_ICONS[id] || "\u25A1";
}

// "movies" → "Movies", "home-videos" → "Home Videos".
export function humanModeId(id) {
  return String(id || "")
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

// The modes to offer: the shell's list de-duplicated by id with empty ids
// dropped, else the fallback list.
export function modeChoices(modes) {
  const seen = new Set();
  const out = [];
  for (const m of Array.isArray(modes) ? modes : []) {
    const id = m && String(m.id ?? "").trim();
    if (!id || seen.has(id)) continue;
    seen.add(id);
    out.push({ ...m, id });
  }
  return out.length ? out : FALLBACK_MODES.map((m) => ({ ...m }));
}

export function modeDefaultName(mode) {
  if (!mode) return "";
  return String(mode.name || "").trim() || humanModeId(mode.id);
}

// What a folder address shows: a file address its decoded path, an SMB
// address its host (or "Network") and decoded parts joined by " › ",
// anything else unchanged.
export function folderLabel(value) {
  const text = String(value ?? "");
  if (/^file:\/\//i.test(text)) {
    let rest = text.slice(7);
    if (/^localhost\//i.test(rest)) rest = rest.slice(9);
    return decodePart(rest);
  }
  if (/^smb:\/\//i.test(text)) {
    const parts = text.slice(6).split("/").filter(Boolean).map(decodePart);
    const host = parts[0] || "Network";
    return [host, ...parts.slice(1)].join(" › ");
  }
  return text;
}

// A folder of the editor from a library's stored folder (a string or an
// object with uri, path and kind).
export function editorFolder(stored) {
  if (typeof stored === "string") {
    return { kind: /^smb:\/\//i.test(stored) ? "smb" : "local", path: "", uri: stored };
  }
  const f = stored || {};
  const uri = String(f.uri || "");
  const path = String(f.path || "");
  const smb = f.kind === "smb" || /^smb:\/\//i.test(uri || path);
  return { kind: smb ? "smb" : f.kind || "local", path, uri };
}

// What the server is sent for a folder: the address of an SMB folder, the
// path (else address) of a local one.
export function folderValue(folder) {
  if (!folder) return "";
  if (folder.kind === "smb") return folder.uri || "";
  return folder.path || folder.uri || "";
}

// A folder's identity, for refusing the same folder twice.
export function folderIdentity(folder) {
  return folderLabel(folderValue(folder));
}

export function sortedFolderKey(folders) {
  return JSON.stringify((folders || []).map(folderValue).sort());
}

function libraryMode(lib) {
  return (lib && (lib.modeId || lib.type)) || "";
}

// The summary line of a library row.
export function librarySummary(lib) {
  const mode = libraryMode(lib);
  const label = !mode ? "Library" : mode === "tv" ? "TV" : humanModeId(mode);
  const folders = (Array.isArray(lib && lib.folders) ? lib.folders : []).map((f) => folderLabel(folderValue(editorFolder(f))));
  if (folders.length === 1) return `${label} · ${folders[0]}`;
  if (folders.length > 1) return `${label} · ${folders.length} folders · ${folders.join(" · ")}`;
  return label;
}

function messageOf(err) {
  return (err && err.message) || String(err || "");
}

// --- the manager ---

let activeManager = null;

export function teardownSetupWizard() {
  if (!activeManager) return;
  const m = activeManager;
  activeManager = null;
  m.teardown();
}

// Renders the manager into mount; options: firstRun, openEditor,
// preferredModeId, getModes (or modes), getLibraries (or libraries),
// refreshLibraries(force), scan {subscribe, snapshot, renderRow, nudge},
// onDone. deps (for tests): api, toast, confirm, picker.
export function renderSetupWizard(mount, options = {}, deps = {}) {
  teardownSetupWizard();
  const manager = createManager(mount, options || {}, deps);
  activeManager = manager;
  return manager;
}

function createManager(mount, options, deps) {
  const client = deps.api || defaultApi;
  const toast = deps.toast || defaultToast;
  const confirm = deps.confirm || defaultConfirm;
  const makePicker = deps.picker || createStoragePicker;
  const d = globalThis.document;
  const firstRun = !!options.firstRun;
  const scan = options.scan || {};

  const modes = () => modeChoices(typeof options.getModes === "function" ? options.getModes() : options.modes);
  const libraries = () => {
    const list = typeof options.getLibraries === "function" ? options.getLibraries() : options.libraries;
    return Array.isArray(list) ? list.filter(Boolean) : [];
  };
  const refresh = async () => {
    if (typeof options.refreshLibraries !== "function") return;
    try {
      await options.refreshLibraries(true);
    } catch {
      /* the list stays as it was; the change itself went through */
    }
  };
  const nudge = () => {
    if (typeof scan.nudge === "function") scan.nudge();
  };

  const editor = {
    busy: false,
    open: false,
    editingId: "",
    pickerOpen: false,
    modeId: "",
    name: "",
    nameIsDefault: true,
    folders: [],
    initialKey: "",
    error: "",
    firstRun,
    nodes: null,
  };
  const rowBusy = new Set();
  const scanAreas = new Map();

  const root = el("div", { class: "library-manager" + (firstRun ? " setup-wizard" : "") });
  mount.appendChild(root);

  // --- page ---

  function drawScanRows() {
    if (typeof scan.snapshot !== "function" || typeof scan.renderRow !== "function") return;
    let entries = [];
    try {
      const snap = scan.snapshot();
      entries = (snap && Array.isArray(snap.entries) && snap.entries) || [];
    } catch {
      entries = [];
    }
    for (const [id, area] of scanAreas) {
      clear(area);
      for (const entry of entries) {
        if (!entry || entry.libraryId !== id) continue;
        // The manager shows a row's scan only while it runs; the first-run
        // setup keeps the finished one too.
        if (!firstRun && !scanActive(entry)) continue;
        const node = scan.renderRow(entry);
        if (node) area.appendChild(node);
      }
    }
  }

  function rowButton(label, onclick, disabled) {
    return el("button", { type: "button", class: "btn", disabled: !!disabled, onclick }, label);
  }

  async function runRowAction(btn, key, request, done) {
    if (rowBusy.has(key)) return;
    rowBusy.add(key);
    btn.disabled = true;
    try {
      await request();
      done();
    } catch (err) {
      toast(messageOf(err));
    } finally {
      rowBusy.delete(key);
      btn.disabled = btn.hasAttribute("data-unreachable");
    }
  }

  function libraryRow(lib) {
    const mode = libraryMode(lib);
    const modeName = modeDefaultName(modes().find((m) => m.id === mode)) || humanModeId(mode) || "Library";
    const summary = librarySummary(lib);
    const unreachable = lib.reachable === false;
    const scanBtn = rowButton("Scan files", null, unreachable);
    if (unreachable) scanBtn.setAttribute("data-unreachable", "");
    scanBtn.onclick = () =>
      runRowAction(scanBtn, "scan:" + lib.id, () => client.scanLibrary(lib.id), () => {
        nudge();
        toast("Scan started in Activity");
      });
    const enrichBtn = rowButton("Refresh metadata", null, false);
    enrichBtn.onclick = () =>
      runRowAction(enrichBtn, "enrich:" + lib.id, () => client.enrichLibrary(lib.id), () => {
        nudge();
        toast("Metadata refresh started in Activity");
      });
    const pill = unreachable
      ? el("span", { class: "pill unavailable", title: lib.storageError || null }, "Unavailable")
      : el("span", { class: "pill ready" }, "Ready");
    const scanArea = el("div", { class: "library-row-scan" });
    scanAreas.set(lib.id, scanArea);
    return el("div", { class: "library-row" + (unreachable ? " unreachable" : ""), "data-library-id": lib.id }, [
      el("div", { class: "library-row-main" }, [
        el("span", { class: "library-icon", "aria-hidden": "true" }, modeIcon(mode)),
        el("div", { class: "library-row-text" }, [
          el("div", { class: "library-name" }, String(lib.name || "").trim() || modeName),
          el("div", { class: "library-summary", title: summary }, summary),
        ]),
        pill,
        el("div", { class: "library-row-actions" }, [scanBtn, enrichBtn, rowButton("Edit", () => openEditor(lib))]),
      ]),
      scanArea,
    ]);
  }

  function drawPage() {
    clear(root);
    scanAreas.clear();
    const libs = libraries();
    const addBtn = () => el("button", { type: "button", class: "btn primary", onclick: () => openEditor(null) }, "Add media library");
    root.appendChild(
      el("header", { class: "library-manager-head" }, [
        el("div", { class: "library-manager-titles" }, [
          firstRun ? el("div", { class: "library-manager-kicker" }, "Server setup") : null,
          el("h1", { class: "page-title" }, firstRun ? "Set up your media libraries" : "Media libraries"),
          el(
            "p",
            { class: "library-manager-lede" },
            libs.length
              ? "Manage folders, scan for file changes, and refresh metadata."
              : "Add movies, shows, music, or another media type from folders available to this computer.",
          ),
        ]),
        addBtn(),
      ]),
    );
    if (!libs.length) {
      root.appendChild(
        el("div", { class: "library-empty" }, [
          el("h2", null, "No media libraries"),
          el("p", null, "Choose a content type and at least one folder. Orvane handles scanning and metadata automatically."),
          addBtn(),
        ]),
      );
    } else {
      root.appendChild(el("div", { class: "library-list" }, libs.map(libraryRow)));
    }
    if (firstRun) {
      root.appendChild(
        el("footer", { class: "library-manager-foot" }, [
          el(
            "button",
            {
              type: "button",
              class: libs.length ? "btn primary" : "btn",
              onclick: () => {
                markSetupWizardComplete();
                if (typeof options.onDone === "function") options.onDone();
              },
            },
            libs.length ? "Finish" : "Skip for now",
          ),
        ]),
      );
    }
    drawScanRows();
  }

  // --- editor ---

  function chosenMode() {
    return modes().find((m) => m.id === editor.modeId) || { id: editor.modeId, name: humanModeId(editor.modeId) };
  }

  function editedLibrary() {
    return libraries().find((l) => l.id === editor.editingId) || null;
  }

  function drawFolders() {
    const n = editor.nodes;
    if (!n) return;
    clear(n.folderList);
    if (!editor.folders.length) {
      n.folderList.appendChild(el("li", { class: "library-folder-empty" }, "No folders added."));
    }
    editor.folders.forEach((f, i) => {
      const label = folderIdentity(f);
      n.folderList.appendChild(
        el("li", { class: "library-folder" }, [
          el("span", { class: "folder-glyph" + (f.kind === "smb" ? " network" : ""), "aria-hidden": "true" }),
          el("span", { class: "library-folder-label", title: label }, label),
          el(
            "button",
            {
              type: "button",
              class: "btn icon library-folder-remove",
              "aria-label": "Remove " + label,
              title: "Remove",
              onclick: () => {
                if (editor.busy) return;
                editor.folders.splice(i, 1);
                drawFolders();
                drawFooter();
              },
            },
            "×",
          ),
        ]),
      );
    });
  }

  function drawFooter() {
    const n = editor.nodes;
    if (!n) return;
    const editing = !!editor.editingId;
    n.save.textContent = editor.busy ? (editing ? "Saving…" : "Creating…") : editing ? "Save changes" : "Create library";
    n.save.disabled = editor.busy || !editor.folders.length;
    n.cancel.disabled = editor.busy;
    if (n.del) n.del.disabled = editor.busy;
    n.addFolder.disabled = editor.busy;
    n.error.textContent = editor.error;
    n.error.hidden = !editor.error;
  }

  function addFolder(folder) {
    if (!folder) return false;
    const id = folderIdentity(folder);
    if (!id) return false;
    if (editor.folders.some((f) => folderIdentity(f) === id)) {
      toast("That folder is already included");
      return false;
    }
    editor.folders.push(folder);
    drawFolders();
    drawFooter();
    return true;
  }

  function closePicker() {
    const n = editor.nodes;
    editor.pickerOpen = false;
    if (n && n.pickerBlock) {
      n.pickerBlock.remove();
      n.pickerBlock = null;
    }
    if (n && n.addFolder.isConnected) n.addFolder.focus();
  }

  function openPicker() {
    const n = editor.nodes;
    if (!n || editor.pickerOpen) return;
    editor.pickerOpen = true;
    const picker = makePicker((folder) => {
      if (!folder) return;
      if (addFolder(folder)) closePicker();
    });
    n.pickerBlock = el("section", { class: "library-picker", "aria-label": "Choose a folder" }, [
      el("div", { class: "library-picker-head" }, [
        el("h3", null, "Choose a folder"),
        el("button", { type: "button", class: "btn", onclick: () => closePicker() }, "Close folder browser"),
      ]),
      picker,
    ]);
    n.folderSection.appendChild(n.pickerBlock);
  }

  async function onAddFolder() {
    if (editor.busy) return;
    const host = globalThis.window && globalThis.window.orvaneHost;
    if (host && typeof host.pickDirectory === "function") {
      try {
        const path = await host.pickDirectory();
        if (path) addFolder({ kind: "local", path: String(path), uri: "" });
      } catch (err) {
        toast(messageOf(err));
      }
      return;
    }
    openPicker();
  }

  function closeEditor() {
    if (editor.nodes) editor.nodes.overlay.remove();
    editor.nodes = null;
    editor.open = false;
    editor.pickerOpen = false;
    editor.busy = false;
    editor.error = "";
  }

  function openEditor(lib) {
    if (editor.open) closeEditor();
    const choices = modes();
    const editing = !!lib;
    editor.open = true;
    editor.editingId = editing ? lib.id : "";
    editor.error = "";
    editor.busy = false;
    if (editing) {
      editor.modeId = libraryMode(lib) || (choices[0] && choices[0].id) || "music";
      editor.folders = (Array.isArray(lib.folders) ? lib.folders : []).map(editorFolder);
      editor.name = String(lib.name || "");
      editor.nameIsDefault = false;
    } else {
      const preferred = choices.find((m) => m.id === options.preferredModeId);
      editor.modeId = (preferred || choices[0] || { id: "music" }).id;
      editor.folders = [];
      editor.name = modeDefaultName(chosenMode());
      editor.nameIsDefault = true;
    }
    editor.initialKey = sortedFolderKey(editor.folders);

    const titleId = "library-editor-title";
    const modeSelect = el(
      "select",
      { class: "library-mode-select", "aria-label": "Content type", disabled: editing },
      (editing && !choices.some((m) => m.id === editor.modeId) ? [...choices, chosenMode()] : choices).map((m) =>
        el("option", { value: m.id, selected: m.id === editor.modeId }, `${modeIcon(m.id)}  ${modeDefaultName(m)}`),
      ),
    );
    modeSelect.value = editor.modeId;
    const nameInput = el("input", { type: "text", class: "library-name-input", "aria-label": "Display name", autocomplete: "off" });
    nameInput.value = editor.name;
    modeSelect.onchange = () => {
      editor.modeId = modeSelect.value;
      if (editor.nameIsDefault) {
        editor.name = modeDefaultName(chosenMode());
        nameInput.value = editor.name;
      }
    };
    nameInput.oninput = () => {
      editor.name = nameInput.value;
      editor.nameIsDefault = false;
    };
    const folderList = el("ul", { class: "library-folders" });
    const addFolderBtn = el("button", { type: "button", class: "btn library-add-folder", onclick: () => onAddFolder() }, "+ Add folder");
    const folderSection = el("div", { class: "library-field library-folder-field" }, [
      el("div", { class: "library-field-label" }, "Folders"),
      el("p", { class: "library-field-hint" }, "Add every folder that belongs in this library."),
      folderList,
      addFolderBtn,
    ]);
    const error = el("div", { class: "library-editor-error", role: "alert", hidden: true });
    const cancel = el("button", { type: "button", class: "btn", onclick: () => !editor.busy && closeEditor() }, "Cancel");
    const save = el("button", { type: "button", class: "btn primary", onclick: () => save_() }, "");
    const del = editing ? el("button", { type: "button", class: "btn danger", onclick: () => deleteLibrary() }, "Delete library") : null;
    const dialog = el("div", { class: "library-editor", role: "dialog", "aria-modal": "true", "aria-labelledby": titleId }, [
      el("header", { class: "library-editor-head" }, [
        el("h2", { id: titleId }, editing ? "Edit media library" : "Add media library"),
        el(
          "p",
          { class: "library-editor-sub" },
          editing
            ? "Change its name or source folders. Source files are never moved or deleted."
            : "Choose what this library contains and where it lives.",
        ),
      ]),
      el("div", { class: "library-editor-body" }, [
        error,
        el("label", { class: "library-field" }, [el("span", { class: "library-field-label" }, "Content type"), modeSelect]),
        el("label", { class: "library-field" }, [el("span", { class: "library-field-label" }, "Display name"), nameInput]),
        folderSection,
      ]),
      el("footer", { class: "library-editor-foot" }, [del, el("span", { class: "library-editor-spacer" }), cancel, save]),
    ]);
    dialog.onclick = (ev) => ev.stopPropagation();
    const overlay = el(
      "div",
      {
        class: "library-editor-overlay",
        onclick: () => {
          if (!editor.busy) closeEditor();
        },
      },
      dialog,
    );
    editor.nodes = { overlay, dialog, folderList, folderSection, addFolder: addFolderBtn, error, cancel, save, del, pickerBlock: null };
    drawFolders();
    drawFooter();
    d.body.appendChild(overlay);
    (editing ? nameInput : modeSelect).focus();
  }

  async function save_() {
    if (editor.busy || !editor.open || !editor.folders.length) return;
    const editing = !!editor.editingId;
    const mode = chosenMode();
    const name = String(editor.name || "").trim() || modeDefaultName(mode);
    const values = editor.folders.map(folderValue);
    const scanNeeded = !editing || sortedFolderKey(editor.folders) !== editor.initialKey;
    editor.busy = true;
    editor.error = "";
    drawFooter();
    let saved;
    try {
      saved = editing
        ? await client.updateLibrary(editor.editingId, { name, folders: values })
        : await client.createLibrary({ name, folders: values, modeId: mode.id, type: mode.id });
    } catch (err) {
      editor.busy = false;
      editor.error = messageOf(err);
      drawFooter();
      return;
    }
    let scanError = null;
    if (scanNeeded) {
      try {
        await client.scanLibrary((saved && saved.id) || editor.editingId);
        nudge();
      } catch (err) {
        scanError = err;
      }
    }
    await refresh();
    closeEditor();
    if (activeManager === manager) drawPage();
    if (scanError) {
      toast(`${editing ? "Library saved" : "Library created"}; scan could not start: ${messageOf(scanError)}`);
    } else {
      toast(editing ? "Library saved" : "Library created. Scan progress is in Activity.");
    }
  }

  async function deleteLibrary() {
    if (editor.busy || !editor.editingId) return;
    const lib = editedLibrary();
    const label = String((lib && lib.name) || "").trim() || String(editor.name || "").trim() || "this library";
    const id = editor.editingId;
    const ok = await confirm({
      title: `Delete ${label}?`,
      message: "This removes the library from Orvane. Your media files will not be changed.",
      confirmLabel: "Delete library",
    });
    if (!ok || editor.busy || editor.editingId !== id || !editor.open) return;
    editor.busy = true;
    editor.error = "";
    drawFooter();
    try {
      await client.deleteLibrary(id);
    } catch (err) {
      editor.busy = false;
      editor.error = messageOf(err);
      drawFooter();
      return;
    }
    await refresh();
    closeEditor();
    if (activeManager === manager) drawPage();
    toast("Library deleted. Source files were not changed.");
  }

  // Escape closes the folder picker, else the editor; nothing while a
  // request runs.
  const onKey = (ev) => {
    if (ev.key !== "Escape" || !editor.open) return;
    if (d.querySelector(".controller-prompt-overlay")) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (editor.busy) return;
    if (editor.pickerOpen) closePicker();
    else closeEditor();
  };
  d.addEventListener("keydown", onKey);

  const unsubscribe = typeof scan.subscribe === "function" ? scan.subscribe(() => drawScanRows()) : null;

  const manager = {
    root,
    editor,
    redraw: drawPage,
    openEditor,
    teardown() {
      d.removeEventListener("keydown", onKey);
      if (typeof unsubscribe === "function") unsubscribe();
      closeEditor();
    },
  };

  drawPage();
  if (options.openEditor || options.preferredModeId || (firstRun && !libraries().length)) openEditor(null);
  return manager;
}
