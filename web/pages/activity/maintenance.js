// Two maintenance pages of the shell. Needs Review lists the files a scan
// recorded but could not place in the catalogue: each can be assigned to an
// existing or new entity, or its folder rescanned; the list can be copied
// or saved as a report, and zero-byte files deleted. Live Activity reads
// the server's table of running playback sessions once and then shows each
// table the live socket's "activity" frames bring (the server sends one on
// every change of a session) while it is the current page.
//
// The pure helpers (name guess, default type, report, bitrate, position,
// search flattening, delete outcomes) are exported for tests.

import { api } from "../../data/api.js";
import { clear, confirmDialog, el, emptyState, entityDisplayName, humanKind, loading, safeDisplayName, toast } from "../../ui/ui.js";

export const REPORT_FILE_NAME = "orvane-needs-review.txt";
const SEARCH_LIMIT = 8;
const COPIED_MS = 1500;
const REVOKE_URL_MS = 5000;

const DEFAULT_TYPES = {
  music: "music.track",
  audiobooks: "audiobooks.book",
  podcasts: "podcasts.episode",
  movies: "movies.movie",
  tv: "tv.episode",
};

const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
const text = (v) => (v === null || v === undefined ? "" : String(v));
const messageOf = (err, fallback) => (err && err.message) || fallback;

function decoded(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

// The last "/"-separated segment of a path or URI, percent escapes decoded.
export function lastSegment(value) {
  const s = text(value).replace(/\/+$/, "");
  return decoded(s.slice(s.lastIndexOf("/") + 1));
}

// --- Needs Review: pure helpers ---

// The file's title: the last segment of its path (else its URI), else its id.
export function fileTitle(item) {
  const it = item || {};
  return lastSegment(it.path || it.uri) || text(it.id);
}

// A name for a new entity from the file name: no extension, no leading
// track number ("03 - ", "1) ", "2024_"), trimmed.
export function nameGuess(item) {
  const it = item || {};
  let name = lastSegment(it.path || it.uri);
  const dot = name.lastIndexOf(".");
  if (dot > 0) name = name.slice(0, dot);
  return name.replace(/^\d{1,4}\s*[-._)]/, "").trim();
}

// The entity type a new entity of this file most likely has.
export function defaultEntityType(item) {
  const it = item || {};
  return DEFAULT_TYPES[it.suggestedMode || it.libraryModeId] || "";
}

// The plain-text report: one line per file (reason, tab, location), the
// hint on a tab-indented line below when there is one.
export function reportText(items) {
  return (items || [])
    .map((it) => {
      const line = `${it.reason || "unlinked"}\t${it.path || it.uri || it.id || ""}`;
      return it.hint ? `${line}\n\t${it.hint}` : line;
    })
    .join("\n");
}

// The folder to rescan for a file: its URI (else path) up to the last "/".
export function rescanFolder(item) {
  const loc = text((item && (item.uri || item.path)) || "");
  const cut = loc.lastIndexOf("/");
  return cut > 0 ? loc.slice(0, cut) : "";
}

// A search answer as one list of at most limit entities: a plain list, or
// a record holding results, items, or groups of items or results.
export function flattenSearchResults(answer, limit = SEARCH_LIMIT) {
  let list = [];
  if (Array.isArray(answer)) list = answer;
  else if (answer && Array.isArray(answer.results)) list = answer.results;
  else if (answer && Array.isArray(answer.items)) list = answer.items;
  else if (answer && Array.isArray(answer.groups)) {
    for (const g of answer.groups) {
      const part = g && (Array.isArray(g.items) ? g.items : Array.isArray(g.results) ? g.results : []);
      list = list.concat(part || []);
    }
  }
  return list.filter((e) => e && typeof e === "object").slice(0, limit);
}

// The toasts of a delete answer: the deleted count, then the skipped count
// with its reasons.
export function deleteResultToasts(answer) {
  const results = (answer && Array.isArray(answer.results) && answer.results) || [];
  const deleted = results.filter((r) => r && r.status === "deleted").length;
  const skipped = results.filter((r) => r && r.status !== "deleted");
  const out = [];
  if (deleted) out.push(`Deleted ${plural(deleted, "broken file")}`);
  if (skipped.length) {
    out.push(`Skipped ${skipped.length}: ` + skipped.map((r) => text(r.reason)).filter(Boolean).join("; "));
  }
  return out;
}

// --- Needs Review: the page ---

export async function renderUnmatched(mount, ctx, deps = {}) {
  const client = deps.api || api;
  clear(mount);
  mount.appendChild((ctx && ctx.loading ? ctx.loading : loading)());
  let answer;
  try {
    answer = await client.unmatched("", 200);
  } catch (err) {
    if (!mount.isConnected) return;
    clear(mount);
    mount.appendChild(ctx && ctx.errorState ? ctx.errorState(err) : emptyState("Something went wrong", messageOf(err, ""), "⚠️"));
    return;
  }
  if (!mount.isConnected) return;
  const items = ((answer && Array.isArray(answer.items) && answer.items) || []).filter((it) => it && typeof it === "object");
  const page = el("div", { class: "unmatched-page" });
  const rerender = () => (mount.isConnected ? renderUnmatched(mount, ctx, deps) : undefined);
  clear(mount);
  mount.appendChild(page);
  page.appendChild(el("h1", { class: "page-title" }, "Needs Review"));
  const list = el("div", { class: "unmatched-list" });
  const toolbar = el("div", { class: "unmatched-toolbar" });
  const showEmptyWhenDone = () => {
    if (items.length) return false;
    clear(toolbar);
    toolbar.remove();
    list.remove();
    page.appendChild(
      (ctx && ctx.emptyState ? ctx.emptyState : emptyState)(
        "Everything's matched",
        "No files need review — your folder names all parsed cleanly.",
        "✅",
      ),
    );
    return true;
  };
  if (showEmptyWhenDone()) return;

  const copy = el("button", { type: "button", class: "btn" }, "Copy list");
  let copyTimer = null;
  copy.onclick = async () => {
    let label = "Copied";
    try {
      await globalThis.navigator.clipboard.writeText(reportText(items));
    } catch {
      label = "Copy failed";
    }
    copy.textContent = label;
    if (copyTimer) clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      copy.textContent = "Copy list";
      copyTimer = null;
    }, COPIED_MS);
  };
  const download = el("button", { type: "button", class: "btn", onclick: () => downloadReport(items) }, "Download report");
  toolbar.appendChild(copy);
  toolbar.appendChild(download);
  const broken = el("button", { type: "button", class: "btn danger unmatched-delete-broken" });
  const brokenItems = () => items.filter((it) => it.reason === "empty_file");
  const syncBroken = () => {
    const n = brokenItems().length;
    broken.textContent = `Delete ${plural(n, "broken file")}`;
    if (n && !broken.parentNode) toolbar.appendChild(broken);
    if (!n) broken.remove();
  };
  broken.onclick = async () => {
    const files = brokenItems();
    if (!files.length) return;
    const ok = await confirmDialog({
      title: `Delete ${plural(files.length, "broken file")}?`,
      body:
        "These zero-byte files are unplayable and cannot be repaired by rescanning. They will be removed from disk.\n\n" +
        files.map((it) => lastSegment(it.path || it.uri) || text(it.id)).join("\n"),
      confirmLabel: "Delete files",
      danger: true,
    });
    if (!ok) return;
    broken.disabled = true;
    broken.textContent = "Deleting…";
    try {
      const result = await client.deleteBrokenUnmatched(files.map((it) => it.id));
      for (const message of deleteResultToasts(result)) toast(message);
    } catch (err) {
      toast("Delete failed: " + messageOf(err, String(err)));
    }
    await rerender();
  };
  syncBroken();
  page.appendChild(toolbar);
  page.appendChild(list);

  const onAssigned = (item, row) => {
    const i = items.indexOf(item);
    if (i >= 0) items.splice(i, 1);
    row.remove();
    syncBroken();
    showEmptyWhenDone();
  };
  for (const item of items) list.appendChild(unmatchedRow(item, client, onAssigned));
}

function downloadReport(items) {
  const blob = new Blob([reportText(items) + "\n"], { type: "text/plain" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: REPORT_FILE_NAME, hidden: true });
  globalThis.document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_URL_MS);
  toast(`Report saved to your Downloads folder as ${REPORT_FILE_NAME}`);
}

function unmatchedRow(item, client, onAssigned) {
  const ext = text(item.extension).replace(/^\./, "").toUpperCase() || "FILE";
  const reason = item.reason ? text(item.reason).replace(/_/g, " ") : "unlinked file";
  const guess = nameGuess(item);
  const search = el("input", {
    type: "search",
    class: "unmatched-search",
    placeholder: "Search or paste entity ID",
    "aria-label": "Search or paste entity ID",
  });
  search.value = guess;
  const type = el("input", { type: "text", class: "unmatched-type", placeholder: "entity type", "aria-label": "entity type" });
  type.value = defaultEntityType(item);
  const name = el("input", { type: "text", class: "unmatched-name", placeholder: "new entity name", "aria-label": "new entity name" });
  name.value = guess;
  const results = el("div", { class: "unmatched-results", "aria-live": "polite" });
  const row = el("div", { class: "unmatched-row" });

  const find = async () => {
    const q = search.value.trim();
    if (!q) return;
    clear(results);
    results.appendChild(el("div", { class: "unmatched-status" }, "Searching..."));
    let found;
    try {
      found = flattenSearchResults(await client.search(q, SEARCH_LIMIT));
    } catch (err) {
      clear(results);
      results.appendChild(el("div", { class: "unmatched-status" }, messageOf(err, "Search failed")));
      return;
    }
    clear(results);
    if (!found.length) {
      results.appendChild(el("div", { class: "unmatched-status" }, "No matches"));
      return;
    }
    for (const entity of found) {
      const label = entityDisplayName(entity);
      results.appendChild(
        el(
          "button",
          {
            type: "button",
            class: "unmatched-result",
            "aria-label": `Use ${label}`,
            onclick: () => {
              search.value = text(entity.id);
            },
          },
          [el("span", { class: "unmatched-result-name" }, label), el("span", { class: "unmatched-result-kind" }, humanKind(entity.type))],
        ),
      );
    }
  };

  const assign = async (body) => {
    try {
      await client.assignUnmatched(item.id, body);
    } catch (err) {
      toast(messageOf(err, "Assign failed"));
      return;
    }
    onAssigned(item, row);
    toast("File assigned");
  };
  const assignExisting = () => {
    const entityId = search.value.trim();
    if (!entityId) return toast("Choose or create an entity first");
    return assign({ entityId });
  };
  const createAndAssign = () => {
    const t = type.value.trim();
    const n = name.value.trim();
    if (!t || !n) return toast("Choose or create an entity first");
    return assign({ create: { type: t, canonicalName: n, attrs: { title: n } } });
  };

  const rescan = el("button", { type: "button", class: "btn" }, "Rescan this folder");
  rescan.onclick = async () => {
    const folder = rescanFolder(item);
    if (!item.libraryId || !folder) return;
    rescan.disabled = true;
    try {
      await client.scanLibrary(item.libraryId, folder);
      toast(`Rescanning ${lastSegment(folder)}`);
    } catch (err) {
      toast(messageOf(err, "Folder rescan failed"));
      rescan.disabled = false;
    }
  };
  search.onkeydown = (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      find();
    }
  };

  const facts = [el("span", { class: "unmatched-format" }, ext), el("span", {}, reason)];
  if (item.libraryName) facts.push(el("span", {}, text(item.libraryName)));
  row.appendChild(
    el("div", { class: "unmatched-info" }, [
      el("div", { class: "unmatched-title" }, fileTitle(item)),
      el("div", { class: "unmatched-path" }, text(item.path || item.uri)),
      el("div", { class: "unmatched-facts" }, facts),
      item.hint ? el("div", { class: "unmatched-hint" }, text(item.hint)) : null,
    ]),
  );
  row.appendChild(
    el("div", { class: "unmatched-actions" }, [
      el("div", { class: "unmatched-line" }, [
        search,
        el("button", { type: "button", class: "btn", onclick: find }, "Find"),
        el("button", { type: "button", class: "btn primary", onclick: assignExisting }, "Assign"),
        rescan,
      ]),
      results,
      el("div", { class: "unmatched-line" }, [
        type,
        name,
        el("button", { type: "button", class: "btn", onclick: createAndAssign }, "Create + assign"),
      ]),
    ]),
  );
  return row;
}

// --- Live Activity: pure helpers ---

export function bitrateText(kbps) {
  const n = typeof kbps === "number" || typeof kbps === "string" ? Number(kbps) : NaN;
  if (!Number.isFinite(n) || !(n > 0)) return "Bitrate unknown";
  if (n >= 1000) return `${(n / 1000).toFixed(n < 10000 ? 1 : 0)} Mbps`;
  return `${Math.round(n)} kbps`;
}

function clock(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// "<position> / <duration>" when the duration is known, else the position.
export function positionText(positionSec, durationSec) {
  const dur = Number(durationSec);
  return Number.isFinite(dur) && dur > 0 ? `${clock(positionSec)} / ${clock(dur)}` : clock(positionSec);
}

// The pill of a playback decision: the server's "direct_stream" is a remux.
export function decisionPill(decision) {
  const d = text(decision).toLowerCase();
  if (d === "transcode") return { cls: "transcode", label: "Transcode" };
  if (d === "remux" || d === "direct_stream") return { cls: "remux", label: "Remux" };
  return { cls: "direct", label: "Direct Play" };
}

// The four metrics from the answer's summary, over the defaults.
export function activityMetrics(answer) {
  const sessions = (answer && Array.isArray(answer.sessions) && answer.sessions) || [];
  const summary = (answer && answer.summary && typeof answer.summary === "object" && answer.summary) || {};
  const pick = (key, fallback) => (typeof summary[key] === "number" && Number.isFinite(summary[key]) ? summary[key] : fallback);
  return [
    { label: "Live", value: pick("total", sessions.length) },
    { label: "Direct Play", value: pick("directPlay", 0) },
    { label: "Remux", value: pick("remux", 0) },
    { label: "Transcode", value: pick("transcode", 0) },
  ];
}

function localTime(value, withSeconds) {
  const d = value instanceof Date ? value : new Date(value);
  if (!value || Number.isNaN(d.getTime()) || d.getTime() <= 0) return "";
  const opts = { hour: "numeric", minute: "2-digit" };
  if (withSeconds) opts.second = "2-digit";
  return d.toLocaleTimeString([], opts);
}

// --- Live Activity: the page and its frames ---

// The page now: its token, and how it takes a frame and reads the table
// again (null once left).
const live = { token: 0, take: null, read: null };

// Leaves the page: answers still on their way and later frames are
// dropped. The router calls it on every navigation.
export function stopAdminActivity() {
  live.token++;
  live.take = null;
  live.read = null;
}

// Whether the page is open (the shell then asks the socket for its frames).
export const adminActivityOpen = () => !!live.take;

// An "activity" frame of the live socket: the table as it is now.
export function adminActivityFrame(data) {
  if (live.take) live.take(data);
}

// Reads the table once more (the socket came back after frames were lost).
export function reloadAdminActivity() {
  if (live.read) live.read();
}

// deps (for tests): api, now.
export function renderAdminActivity(mount, ctx, deps = {}) {
  const client = deps.api || api;
  const now = deps.now || (() => new Date());
  stopAdminActivity();
  const token = live.token;

  const status = el("div", { class: "admin-activity-status muted", role: "status" }, "Loading...");
  const metrics = el("div", { class: "admin-activity-metrics" });
  const body = el("div", { class: "admin-activity-body" });
  const root = el("div", { class: "admin-activity" }, [el("h1", { class: "page-title" }, "Activity"), status, metrics, body]);
  clear(mount);
  mount.appendChild(root);
  let answered = false;
  // Frames taken so far: an answer asked for before the last frame is older.
  let frames = 0;

  const paint = (answer) => {
    answered = true;
    status.textContent = `Updated ${localTime(now(), true)}`;
    clear(metrics);
    for (const m of activityMetrics(answer)) {
      metrics.appendChild(
        el("div", { class: "admin-metric" }, [
          el("div", { class: "admin-metric-value" }, m.value.toLocaleString()),
          el("div", { class: "admin-metric-label" }, m.label),
        ]),
      );
    }
    clear(body);
    const sessions = ((answer && Array.isArray(answer.sessions) && answer.sessions) || []).filter((s) => s && typeof s === "object");
    if (!sessions.length) {
      body.appendChild(
        (ctx && ctx.emptyState ? ctx.emptyState : emptyState)("No live sessions", "Playback activity will appear here when a stream starts.", "▦"),
      );
      return;
    }
    body.appendChild(sessionTable(sessions));
  };

  const read = async () => {
    const before = frames;
    let answer;
    let failure = null;
    try {
      answer = await client.adminActivity();
    } catch (err) {
      failure = err || new Error("request failed");
    }
    if (token !== live.token) return;
    if (!mount.isConnected) {
      stopAdminActivity();
      return;
    }
    if (failure && !answered) {
      stopAdminActivity();
      clear(mount);
      mount.appendChild(ctx && ctx.errorState ? ctx.errorState(failure) : emptyState("Something went wrong", messageOf(failure, ""), "⚠️"));
      return;
    }
    if (failure) status.textContent = `Update failed: ${messageOf(failure, String(failure))}`;
    else if (frames === before) paint(answer);
  };
  live.take = (data) => {
    if (token !== live.token) return;
    if (!mount.isConnected) {
      stopAdminActivity();
      return;
    }
    frames++;
    paint(data);
  };
  live.read = read;
  read();
  return root;
}

function sessionTable(sessions) {
  const head = ["Profile", "Now Playing", "Decision", "Quality", "Started"].map((h) => el("th", { scope: "col" }, h));
  const rows = sessions.map((s) => {
    const pill = decisionPill(s.decision);
    const started = localTime(s.startedAt, false) || "Unknown";
    const pos = Number(s.positionSec);
    return el("tr", {}, [
      el("td", {}, text(s.profileName) || "Default"),
      el("td", {}, [
        el("div", { class: "admin-activity-title" }, safeDisplayName(s.title, "Untitled")),
        el("div", { class: "admin-activity-sub muted" }, safeDisplayName(s.subtitle, "") || text(s.filePath)),
      ]),
      el("td", {}, el("span", { class: "pill " + pill.cls }, pill.label)),
      el("td", {}, [el("div", {}, text(s.quality) || "Original"), el("div", { class: "muted" }, bitrateText(s.bitrateKbps))]),
      el("td", {}, [el("div", {}, started), pos > 0 ? el("div", { class: "muted" }, positionText(pos, s.durationSec)) : null]),
    ]);
  });
  return el("div", { class: "admin-activity-table-wrap" }, el("table", { class: "admin-activity-table" }, [el("thead", {}, el("tr", {}, head)), el("tbody", {}, rows)]));
}
