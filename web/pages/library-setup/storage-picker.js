// The folder picker of the library editor: the server's own file system
// first (mounted folders, mapped drives, network paths its operating
// system opens), then the SMB shares the server reaches itself; it can
// register a new SMB share on the way.

import { api as defaultApi } from "../../data/api.js";
import { clear, el, loading, toast as defaultToast } from "../../ui/ui.js";

const LOCAL_SOURCE = { id: "local", kind: "local", label: "Local", sub: "This server", uri: "", disabled: false };

function messageOf(err) {
  return (err && err.message) || String(err || "");
}

// A percent-encoded address part, decoded; unchanged when it does not decode.
export function decodePart(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// An SMB address split into host, share and the folder parts under it;
// null when it is not one.
export function splitSMBAddress(uri) {
  const text = String(uri || "");
  if (!/^smb:\/\//i.test(text)) return null;
  const parts = text.slice(6).split("/").filter(Boolean);
  const host = parts[0] || "";
  const share = parts[1] || "";
  return { host, share, parts: parts.slice(2), root: host && share ? `smb://${host}/${share}` : "" };
}

// The folder above an SMB folder: the share root for a first-level folder,
// the address without its last part deeper down, nothing at the share root.
export function smbParent(uri) {
  const loc = splitSMBAddress(uri);
  if (!loc || !loc.root || !loc.parts.length) return "";
  return [loc.root, ...loc.parts.slice(0, -1)].join("/");
}

// The location typed into the SMB form: {host, share, parts, root, target}
// or {error}.
export function parseSMBLocation(text) {
  const value = String(text ?? "").trim();
  if (!value) return { error: "Network share location is required" };
  let pieces;
  if (value.startsWith("\\\\")) pieces = value.slice(2).split("\\");
  else if (/^smb:\/\//i.test(value)) pieces = value.slice(6).split("/");
  else return { error: "Use smb://host/share or \\\\host\\share" };
  const [host = "", share = "", ...rest] = pieces.map((p) => p.trim());
  if (!host || !share) return { error: "Network share must include a host and share" };
  const parts = rest.filter(Boolean);
  const root = `smb://${host}/${share}`;
  return { host, share, parts, root, target: parts.length ? root + "/" + parts.join("/") : root };
}

// The breadcrumbs of a local path (backslashes read as slashes): a drive
// root such as "C:", a network path's "//host/share", or "/", each followed
// by the folder parts. Each crumb is {label, path}.
export function localCrumbs(path) {
  const text = String(path || "").replace(/\\/g, "/");
  if (!text) return [];
  let rootLabel;
  let rootPath;
  let rest;
  const drive = /^([A-Za-z]:)(\/.*)?$/.exec(text);
  if (drive) {
    rootLabel = drive[1];
    rootPath = drive[1] + "/";
    rest = drive[2] || "";
  } else if (text.startsWith("//")) {
    const parts = text.slice(2).split("/").filter(Boolean);
    rootLabel = "//" + parts.slice(0, 2).join("/");
    rootPath = rootLabel;
    rest = parts.slice(2).join("/");
  } else {
    rootLabel = "/";
    rootPath = "/";
    rest = text;
  }
  const crumbs = [{ label: rootLabel, path: rootPath }];
  let at = rootPath;
  for (const part of rest.split("/").filter(Boolean)) {
    at = at.endsWith("/") ? at + part : at + "/" + part;
    crumbs.push({ label: part, path: at });
  }
  return crumbs;
}

// The breadcrumbs of an SMB folder: the share root, then each part. Each
// crumb is {label, uri}.
export function smbCrumbs(uri) {
  const loc = splitSMBAddress(uri);
  if (!loc || !loc.root) return [];
  const crumbs = [{ label: loc.root, uri: loc.root }];
  let at = loc.root;
  for (const part of loc.parts) {
    at += "/" + part;
    crumbs.push({ label: decodePart(part), uri: at });
  }
  return crumbs;
}

// The picker's sources for a stored share list: Local, then one per share;
// a share without a name cannot be browsed.
export function sourcesFor(shares) {
  const out = [LOCAL_SOURCE];
  for (const s of Array.isArray(shares) ? shares : []) {
    if (!s || !s.host) continue;
    if (s.share) {
      const uri = `smb://${s.host}/${s.share}`;
      out.push({ id: uri, kind: "smb", label: uri, sub: s.user || "SMB", uri, disabled: false });
    } else {
      const uri = `smb://${s.host}/*`;
      out.push({ id: uri, kind: "smb", label: uri, sub: "Add a share name to browse", uri, disabled: true });
    }
  }
  return out;
}

function hostPicker() {
  const host = globalThis.window && globalThis.window.orvaneHost;
  return host && typeof host.pickDirectory === "function" ? host : null;
}

// The picker element. onChoose receives the chosen folder ({kind "smb",
// uri} or {kind "local", path, uri}), or nothing when the choice is
// cleared. deps (for tests): api, toast.
export function createStoragePicker(onChoose, deps = {}) {
  const client = deps.api || defaultApi;
  const toast = deps.toast || defaultToast;
  const choose = (folder) => {
    if (typeof onChoose === "function") onChoose(folder);
  };
  const state = {
    sources: [LOCAL_SOURCE],
    active: LOCAL_SOURCE,
    current: null,
    loading: false,
    error: "",
    browseSeq: 0,
    adding: false,
  };

  const sourceList = el("div", { class: "storage-source-list", role: "list" });
  const titleNode = el("h3", { class: "storage-title" }, "Storage");
  const upBtn = el("button", { type: "button", class: "btn icon", title: "Up", "aria-label": "Up" }, "↑");
  const refreshBtn = el("button", { type: "button", class: "btn icon", title: "Refresh", "aria-label": "Refresh" }, "↻");
  const selectBtn = el("button", { type: "button", class: "btn primary" }, "Select this folder");
  const pathLabel = "Mounted folder, mapped drive, or network path";
  const pathInput = el("input", {
    class: "storage-path-input",
    type: "text",
    placeholder: "/srv/music, /mnt/nas/music, or \\\\nas\\music",
    "aria-label": pathLabel,
    autocomplete: "off",
    spellcheck: "false",
  });
  const useBtn = el("button", { type: "button", class: "btn" }, "Use path");
  const host = hostPicker();
  const hostBtn = host ? el("button", { type: "button", class: "btn" }, "Choose folder…") : null;
  const crumbs = el("nav", { class: "storage-crumbs", "aria-label": "Folder path" });
  const list = el("div", { class: "storage-list", role: "list" });
  const status = el("div", { class: "storage-status", role: "status" });

  const smbLocation = el("input", { type: "text", class: "storage-smb-location", placeholder: "smb://nas-name/share or \\\\nas-name\\share", autocomplete: "off" });
  const smbUser = el("input", { type: "text", class: "storage-smb-user", autocomplete: "username" });
  const smbPassword = el("input", { type: "password", class: "storage-smb-password", autocomplete: "current-password" });
  const smbDomain = el("input", { type: "text", class: "storage-smb-domain", autocomplete: "off" });
  const smbAdd = el("button", { type: "submit", class: "btn primary" }, "Add network share");
  const smbStatus = el("div", { class: "storage-smb-status", role: "status" });
  const field = (label, input) => el("label", { class: "storage-field" }, [el("span", null, label), input]);
  const smbForm = el("details", { class: "storage-smb" }, [
    el("summary", null, "Connect directly to SMB"),
    el("h4", null, "Add network share"),
    el("p", { class: "storage-note" }, "For a headless server without an OS-mounted share. Desktop users should choose their mounted folder above."),
    el(
      "form",
      {
        class: "storage-smb-form",
        onsubmit: (ev) => {
          ev.preventDefault();
          addShare();
        },
      },
      [field("Location", smbLocation), field("Username", smbUser), field("Password", smbPassword), field("Workgroup", smbDomain), smbAdd, smbStatus],
    ),
  ]);

  const root = el("div", { class: "storage-picker" }, [
    el("div", { class: "storage-sources" }, [el("h3", { class: "storage-heading" }, "Sources"), sourceList, smbForm]),
    el("div", { class: "storage-browser" }, [
      el("div", { class: "storage-browser-head" }, [titleNode, el("div", { class: "storage-tools" }, [upBtn, refreshBtn, selectBtn])]),
      el("div", { class: "storage-path" }, [
        el("label", { class: "storage-field storage-path-field" }, [el("span", null, pathLabel), pathInput]),
        el("div", { class: "storage-path-actions" }, [useBtn, hostBtn]),
      ]),
      crumbs,
      list,
      status,
    ]),
  ]);

  function drawSources() {
    clear(sourceList);
    for (const s of state.sources) {
      const btn = el(
        "button",
        {
          type: "button",
          role: "listitem",
          class: "storage-source" + (s === state.active ? " active" : ""),
          disabled: s.disabled,
          "aria-current": s === state.active ? "true" : null,
          title: s.label,
          onclick: () => openSource(s),
        },
        [el("span", { class: "storage-source-label" }, s.label), el("span", { class: "storage-source-sub" }, s.sub)],
      );
      sourceList.appendChild(btn);
    }
  }

  function folderRow(label, open) {
    return el("button", { type: "button", role: "listitem", class: "storage-row", title: label, onclick: open }, [
      el("span", { class: "folder-glyph", "aria-hidden": "true" }),
      el("span", { class: "storage-row-name" }, label),
    ]);
  }

  function drawBrowser() {
    titleNode.textContent = (state.active && state.active.label) || "Storage";
    const cur = state.current;
    upBtn.disabled = !cur || !cur.parent || state.loading;
    refreshBtn.disabled = !cur && !state.lastTarget;
    selectBtn.disabled = !cur || state.loading || !!state.error;
    clear(crumbs);
    if (cur) {
      const items = cur.kind === "smb" ? smbCrumbs(cur.uri).map((c) => ({ label: c.label, target: { kind: "smb", uri: c.uri } }))
        : localCrumbs(cur.path).map((c) => ({ label: c.label, target: { kind: "local", path: c.path } }));
      items.forEach((c, i) => {
        if (i) crumbs.appendChild(el("span", { class: "storage-crumb-sep", "aria-hidden": "true" }, "›"));
        crumbs.appendChild(el("button", { type: "button", class: "storage-crumb", onclick: () => browse(c.target) }, c.label));
      });
    }
    clear(list);
    if (state.loading) {
      list.appendChild(loading("Loading folders"));
    } else if (state.error) {
      list.appendChild(el("div", { class: "storage-error", role: "alert" }, state.error));
    } else if (!cur) {
      list.appendChild(el("div", { class: "storage-empty" }, "Choose a source"));
    } else if (!cur.entries.length) {
      list.appendChild(el("div", { class: "storage-empty" }, "No folders"));
    } else {
      for (const e of cur.entries) {
        const target = cur.kind === "smb" ? { kind: "smb", uri: e.uri } : { kind: "local", path: e.path };
        list.appendChild(folderRow(e.name || e.path || e.uri, () => browse(target)));
      }
    }
    status.textContent = cur ? (cur.kind === "smb" ? cur.uri : cur.path) : "";
  }

  function folderOf(cur) {
    return cur.kind === "smb" ? { kind: "smb", uri: cur.uri } : { kind: "local", path: cur.path, uri: cur.uri };
  }

  // Browses one folder; answers the folder it opened, or null when it
  // failed or a newer browse started meanwhile.
  async function browse(target) {
    const seq = ++state.browseSeq;
    state.current = null;
    state.error = "";
    state.loading = true;
    state.lastTarget = target;
    choose();
    drawBrowser();
    try {
      let cur;
      if (target.kind === "smb") {
        const answer = (await client.smbBrowse(target.uri)) || {};
        if (seq !== state.browseSeq) return null;
        const uri = answer.uri || target.uri;
        cur = {
          kind: "smb",
          path: "",
          uri,
          parent: smbParent(uri),
          entries: (answer.entries || []).filter((e) => e && e.isDir !== false),
        };
      } else {
        const answer = (await client.fsBrowse(target.path || "")) || {};
        if (seq !== state.browseSeq) return null;
        cur = {
          kind: "local",
          path: answer.path || "",
          uri: answer.uri || "",
          parent: answer.parent || "",
          entries: (answer.entries || []).filter((e) => e && e.isDir !== false),
        };
      }
      state.current = cur;
      state.loading = false;
      drawBrowser();
      return cur;
    } catch (err) {
      if (seq !== state.browseSeq) return null;
      state.loading = false;
      state.error = messageOf(err);
      drawBrowser();
      toast(state.error);
      return null;
    }
  }

  function openSource(source) {
    if (!source || source.disabled) return undefined;
    state.active = source;
    drawSources();
    return source.kind === "smb" ? browse({ kind: "smb", uri: source.uri }) : browse({ kind: "local", path: "" });
  }

  async function usePath() {
    const text = String(pathInput.value || "").trim();
    if (!text) {
      toast("Enter a folder path");
      return;
    }
    state.active = state.sources[0];
    drawSources();
    const cur = await browse({ kind: "local", path: text });
    if (cur && cur.kind === "local") {
      pathInput.value = cur.path;
      choose(folderOf(cur));
    }
  }

  async function pickWithHost() {
    try {
      const path = await host.pickDirectory();
      if (path) choose({ kind: "local", path: String(path), uri: "" });
    } catch (err) {
      toast(messageOf(err));
    }
  }

  async function addShare() {
    if (state.adding) return;
    const loc = parseSMBLocation(smbLocation.value);
    if (loc.error) {
      smbStatus.textContent = loc.error;
      toast(loc.error);
      return;
    }
    state.adding = true;
    smbAdd.disabled = true;
    smbStatus.textContent = "Validating reachability...";
    try {
      const answer = await client.addSMBShare({
        host: loc.host,
        share: loc.share,
        user: String(smbUser.value || "").trim(),
        domain: String(smbDomain.value || "").trim(),
        password: smbPassword.value || "",
      });
      const shares = answer && Array.isArray(answer.shares) ? answer.shares : await client.smbShares();
      state.sources = sourcesFor(shares);
      state.active = state.sources.find((s) => s.uri === loc.root) || state.active;
      smbPassword.value = "";
      smbStatus.textContent = "";
      drawSources();
      toast("Network share added");
      browse({ kind: "smb", uri: loc.target });
    } catch (err) {
      smbStatus.textContent = messageOf(err);
      toast(messageOf(err));
    } finally {
      state.adding = false;
      smbAdd.disabled = false;
    }
  }

  upBtn.onclick = () => {
    const cur = state.current;
    if (!cur || !cur.parent || state.loading) return;
    browse(cur.kind === "smb" ? { kind: "smb", uri: cur.parent } : { kind: "local", path: cur.parent });
  };
  refreshBtn.onclick = () => {
    const cur = state.current;
    if (cur) browse(cur.kind === "smb" ? { kind: "smb", uri: cur.uri } : { kind: "local", path: cur.path });
    else if (state.lastTarget) browse(state.lastTarget);
  };
  selectBtn.onclick = () => {
    if (!state.current || state.loading || state.error) return;
    choose(folderOf(state.current));
  };
  useBtn.onclick = () => usePath();
  pathInput.onkeydown = (ev) => {
    if (ev.key !== "Enter") return;
    ev.preventDefault();
    usePath();
  };
  if (hostBtn) hostBtn.onclick = () => pickWithHost();

  drawSources();
  drawBrowser();
  openSource(LOCAL_SOURCE);
  (async () => {
    try {
      state.sources = sourcesFor(await client.smbShares());
    } catch (err) {
      state.sources = [LOCAL_SOURCE];
      toast(messageOf(err));
    }
    if (!state.sources.includes(state.active)) state.active = state.sources.find((s) => s.id === state.active.id) || LOCAL_SOURCE;
    drawSources();
  })();

  root.storagePicker = { state, browse, openSource, usePath, addShare };
  return root;
}
