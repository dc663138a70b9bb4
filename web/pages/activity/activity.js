// The activity indicator and panel: what the server is doing in the
// background (library scans, the six work queues, the first build of the
// library index, files that need review).
//
// The state is read from the server once at start, again when a scan ends
// (its files to review, its queues) and when the live socket comes back,
// and is kept current in between by the socket's scan and queue frames: an
// idle server is never asked on a timer. Only while the first library
// index builds, which no frame reports, is its status asked every
// POLL_INDEX_MS until it is built. The pure parts (normalisation, the rows, the indicator's text,
// the detail lines) are exported for tests; createScanProgress builds one
// instance over the services it is given, and the module's own exports use
// one instance over the real API client.

import { api as defaultApi } from "../../data/api.js";
import { TERMINAL_PHASES, scanActive } from "../../data/scans.js";
import { clear, el } from "../../ui/ui.js";

// --- constants ---

export const POLL_INDEX_MS = 1500;
export const POLL_BUSY_RETRY_MS = 250;

// The six queues in the order rows and titles take them: the key of the
// import-queue answer and the member of a normalised record.
export const QUEUES = [
  { key: "metadata", field: "metadataQueue" },
  { key: "artwork", field: "artworkQueue" },
  { key: "enrich", field: "enrichQueue" },
  { key: "online", field: "onlineQueue" },
  { key: "metadataRefresh", field: "metadataRefreshQueue" },
  { key: "analysis", field: "analysisQueue" },
];

// How each queue shows as a row of its own.
const QUEUE_ROWS = {
  metadata: { phase: "metadata", name: "Embedded tags and local identity", label: "Tags" },
  artwork: { phase: "local_artwork", name: "Local posters and artwork", label: "Artwork" },
  enrich: { phase: "local_enrich", name: "Local catalog matching", label: "Local" },
  online: { phase: "online_enrich", name: "Online artwork, bios, and extras", label: "Online" },
  metadataRefresh: { phase: "metadata_refresh", name: "Catalog artwork and descriptions", label: "Metadata" },
  analysis: { phase: "analysis", name: "Background media analysis", label: "" },
};

const SCAN_PHASES = {
  walk: "Walking",
  identify: "Identifying",
  import: "Importing",
  artwork: "Artwork",
  queued: "Queued",
  enrich: "Enriching",
  enriching: "Enriching",
  done: "Done",
  error: "Error",
  canceled: "Canceled",
  cancelled: "Canceled",
};

const INDEX_LABEL = "First-time setup — building library index…";
const REVIEW_HASH = "#/unmatched";

// --- reading members ---

const upperFirst = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

// The spellings a member may come under: its JSON name, the name with an
// upper-case first letter, and that form with "ID"/"URI" for "Id"/"Uri".
function spellings(name) {
  const up = upperFirst(name);
  return [...new Set([name, up, up.replace(/Id$/, "ID"), up.replace(/Uri$/, "URI")])];
}

function member(obj, name) {
  if (!obj || typeof obj !== "object") return undefined;
  for (const n of spellings(name)) if (obj[n] !== undefined && obj[n] !== null) return obj[n];
  return undefined;
}

export function finite(v) {
  const n = typeof v === "string" && v.trim() === "" ? NaN : Number(v);
  return Number.isFinite(n) ? n : 0;
}

const text = (v) => (v === undefined || v === null ? "" : String(v));
const isObject = (v) => !!v && typeof v === "object" && !Array.isArray(v);

// A queue inside a record: under its name or its name followed by "Queue",
// either with an upper-case first letter.
function queueMember(obj, key) {
  if (!isObject(obj)) return undefined;
  for (const n of [key + "Queue", upperFirst(key) + "Queue", key, upperFirst(key)]) {
    if (isObject(obj[n])) return obj[n];
  }
  return undefined;
}

// --- normalisation ---

const COUNTERS = ["total", "pending", "running", "failed", "completed"];

export function normalizeStage(raw) {
  const key = text(member(raw, "key"));
  const out = { key, label: text(member(raw, "label")) || key || "Stage" };
  for (const c of COUNTERS) out[c] = finite(member(raw, c));
  out.state = text(member(raw, "state")).toLowerCase();
  out.nextRunAt = text(member(raw, "nextRunAt"));
  return out;
}

export function normalizeQueue(raw) {
  const out = {};
  for (const c of COUNTERS) out[c] = finite(member(raw, c));
  out.stalled = finite(member(raw, "stalled"));
  out.runningOldestAt = text(member(raw, "runningOldestAt"));
  out.runningMaxAgeSec = finite(member(raw, "runningMaxAgeSec"));
  out.state = text(member(raw, "state")).toLowerCase();
  out.nextRunAt = text(member(raw, "nextRunAt"));
  const stages = member(raw, "stages");
  out.stages = Array.isArray(stages) ? stages.filter(isObject).map(normalizeStage) : [];
  return out;
}

export function normalizeNotice(raw) {
  const action = text(member(raw, "action")).trim();
  return {
    code: text(member(raw, "code")),
    title: text(member(raw, "title")) || "Metadata notice",
    detail: text(member(raw, "detail")),
    severity: text(member(raw, "severity")).toLowerCase() || "info",
    action: action.startsWith("#") ? action : "",
  };
}

// One scan progress row; fallbackId names the library when the row itself
// does not (a snapshot object's key).
export function normalizeScanRow(raw, fallbackId = "") {
  const row = {
    libraryId: text(member(raw, "libraryId")) || text(fallbackId),
    phase: text(member(raw, "phase")).toLowerCase(),
    found: finite(member(raw, "found")),
    processed: finite(member(raw, "processed")),
    folderUri: text(member(raw, "folderUri")),
    folderIndex: finite(member(raw, "folderIndex")),
    folderTotal: finite(member(raw, "folderTotal")),
    message: text(member(raw, "message")),
    error: text(member(raw, "error")),
  };
  for (const q of QUEUES) row[q.field] = normalizeQueue(queueMember(raw, q.key));
  return row;
}

// A scan snapshot: a list of rows or an object whose values are the rows.
export function normalizeScanSnapshot(raw) {
  if (Array.isArray(raw)) return raw.filter(isObject).map((r) => normalizeScanRow(r));
  if (!isObject(raw)) return [];
  return Object.entries(raw)
    .filter(([, v]) => isObject(v))
    .map(([k, v]) => normalizeScanRow(v, k));
}

export function emptyQueueSnapshot() {
  const out = { providerRetriesDue: 0, notices: [] };
  for (const q of QUEUES) out[q.field] = normalizeQueue(null);
  return out;
}

export function normalizeQueueSnapshot(raw) {
  const out = { providerRetriesDue: finite(member(raw, "providerRetriesDue")), notices: [] };
  for (const q of QUEUES) out[q.field] = normalizeQueue(queueMember(raw, q.key));
  const notices = member(raw, "notices");
  if (Array.isArray(notices)) out.notices = notices.filter(isObject).map(normalizeNotice);
  return out;
}

// The queue snapshot inside a live queue frame, or null when the frame holds
// none of the six queues.
export function queueFrameSnapshot(data) {
  if (!isObject(data)) return null;
  let src = data;
  for (const k of ["importQueue", "import_queue", "queue", "queues"]) {
    if (isObject(data[k])) {
      src = data[k];
      break;
    }
  }
  if (!QUEUES.some((q) => queueMember(src, q.key))) return null;
  return normalizeQueueSnapshot(src);
}

export function normalizeHydrate(raw) {
  const ready = !!member(raw, "ready");
  const building = member(raw, "building");
  return {
    building: building === undefined ? !ready : !!building,
    ready,
    rows: finite(member(raw, "rows")),
    total: finite(member(raw, "total")),
  };
}

// --- queue arithmetic ---

// Work that waits for a worker this server does not have counts as idle.
const unavailable = (q) => !!q && q.state === "unavailable";

// The pending and running jobs that can move: an unavailable queue has none,
// and unavailable stages' jobs are taken out of their queue's counts.
export function liveCounts(q) {
  if (!q || unavailable(q)) return { pending: 0, running: 0 };
  let pending = q.pending;
  let running = q.running;
  for (const s of q.stages || []) {
    if (!unavailable(s)) continue;
    pending -= s.pending;
    running -= s.running;
  }
  return { pending: Math.max(0, pending), running: Math.max(0, running) };
}

export function queueActivity(q) {
  const c = liveCounts(q);
  return c.pending + c.running;
}

export function queueScheduled(q) {
  return queueActivity(q) > 0 && q.state === "scheduled" && liveCounts(q).running === 0;
}

const activeStages = (q) => (q && q.stages ? q.stages.filter((s) => queueActivity(s) > 0) : []);

// The queue snapshot made from scan rows: for each queue, the row's record
// with the largest activity. Notices and retries stay those of base.
export function deriveQueue(entries, base) {
  const out = emptyQueueSnapshot();
  if (base) {
    out.providerRetriesDue = base.providerRetriesDue;
    out.notices = base.notices;
  }
  for (const q of QUEUES) {
    let best = null;
    for (const e of entries) {
      const r = e[q.field];
      if (r && (!best || queueActivity(r) > queueActivity(best))) best = r;
    }
    if (best) out[q.field] = best;
  }
  return out;
}

// --- rows ---

const entryHasQueueActivity = (entry) => QUEUES.some((q) => queueActivity(entry[q.field]) > 0);

function queueRow(key, record, stage, entry) {
  const subject = stage || record;
  const scheduled = queueScheduled(subject);
  return {
    kind: "queue",
    queue: key,
    phase: QUEUE_ROWS[key].phase,
    record,
    stage: stage || null,
    entry: entry || null,
    scheduled,
    active: queueActivity(subject) > 0 && !scheduled,
  };
}

// The rows shown, in order: running scans and finished scans whose import
// has an error, the queues with activity, else the first scan entry with
// queue activity as a row of its first busy queue.
export function activityRows(entries, queue) {
  const rows = [];
  for (const e of entries || []) {
    if (scanActive(e)) rows.push({ kind: "scan", phase: e.phase, entry: e, active: true, scheduled: false });
    else if (e.error) rows.push({ kind: "scan", phase: "error", entry: e, active: false, scheduled: false });
  }
  const snapshot = queue || emptyQueueSnapshot();
  for (const q of QUEUES) {
    const record = snapshot[q.field];
    if (queueActivity(record) <= 0) continue;
    const stages = q.key === "online" || q.key === "analysis" ? activeStages(record) : [];
    if (stages.length) for (const s of stages) rows.push(queueRow(q.key, record, s));
    else rows.push(queueRow(q.key, record, null));
  }
  if (!rows.length) {
    const e = (entries || []).find(entryHasQueueActivity);
    if (e) {
      const q = QUEUES.find((x) => queueActivity(e[x.field]) > 0);
      rows.push(queueRow(q.key, e[q.field], null, e));
    }
  }
  return rows;
}

// --- formatting ---

const numberFormat = (() => {
  try {
    return new Intl.NumberFormat();
  } catch {
    return null;
  }
})();

export function formatCount(n) {
  const v = finite(n);
  return numberFormat ? numberFormat.format(v) : String(v);
}

const plural = (n, one, many) => (n === 1 ? one : many);
const items = (n) => `${formatCount(n)} ${plural(n, "item", "items")}`;

export function formatAge(seconds) {
  const s = Math.max(0, Math.floor(finite(seconds)));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m`;
  return `${s}s`;
}

export function formatTime(value) {
  const t = Date.parse(text(value));
  if (!Number.isFinite(t)) return "maintenance window";
  try {
    return new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  } catch {
    return new Date(t).toLocaleString();
  }
}

// The age in seconds of a queue's oldest running job, or null when unknown.
function oldestAge(q, nowMs) {
  if (q.runningMaxAgeSec > 0) return q.runningMaxAgeSec;
  const t = Date.parse(q.runningOldestAt);
  if (q.runningOldestAt && Number.isFinite(t)) return Math.max(0, (nowMs - t) / 1000);
  return null;
}

export function queueDetail(q, nowMs = Date.now()) {
  if (!q) return "";
  const { pending, running } = liveCounts(q);
  const parts = [];
  if (running > 0) {
    let r = `${formatCount(running)} running`;
    const age = oldestAge(q, nowMs);
    if (age !== null) r += `, oldest ${formatAge(age)}`;
    if (q.stalled > 0) r += `, ${formatCount(q.stalled)} stalled`;
    parts.push(r);
  }
  if (pending > 0) parts.push(`${formatCount(pending)} pending`);
  if (q.failed > 0) parts.push(`${formatCount(q.failed)} failed`);
  return parts.join(", ");
}

export function onlineDetail(q, nowMs = Date.now()) {
  const stages = activeStages(q);
  if (!stages.length) return queueDetail(q, nowMs);
  return stages.map((s) => `${s.label} ${queueDetail(s, nowMs)}`).join(" · ");
}

// The bar of a queue: finished ÷ total, or null when no total is known.
export function queueProgress(q) {
  const total = q.total > 0 ? q.total : q.completed + q.failed + q.pending + q.running;
  if (!(total > 0)) return null;
  const finished = Math.min(total, q.completed + q.failed);
  return { total, finished, ratio: finished / total };
}

export function analysisDetail(q) {
  const scheduled = queueScheduled(q);
  const { pending, running } = liveCounts(q);
  const parts = ["Library ready"];
  if (scheduled) parts.push("Scheduled");
  const p = queueProgress(q);
  if (p) parts.push(`${formatCount(p.finished)} of ${formatCount(p.total)} finished` + (q.failed > 0 ? ` (${formatCount(q.failed)} failed)` : ""));
  if (running > 0) parts.push(`${formatCount(running)} running`);
  if (pending > 0) parts.push(scheduled ? `${formatCount(pending)} waiting for its window` : `${formatCount(pending)} queued`);
  if (scheduled && q.nextRunAt) parts.push(`Next ${formatTime(q.nextRunAt)}`);
  return parts.join(" · ");
}

export function indexProgress(h) {
  const total = h && h.total > 0 ? h.total : 0;
  const rows = h ? Math.max(0, h.rows) : 0;
  if (!total) return { total: 0, rows, percent: null };
  const percent = Math.min(100, Math.max(0, (Math.min(rows, total) / total) * 100));
  return { total, rows, percent };
}

export function indexLabel(h) {
  const p = indexProgress(h);
  if (p.percent !== null) return `${INDEX_LABEL} ${Math.floor(p.percent)}%`;
  if (p.rows > 0) return `${INDEX_LABEL} ${formatCount(p.rows)} indexed`;
  return INDEX_LABEL;
}

export function indexDetail(h) {
  const p = indexProgress(h);
  if (p.percent !== null) return `${formatCount(Math.min(p.rows, p.total))} of ${formatCount(p.total)} indexed`;
  if (p.rows > 0) return `${formatCount(p.rows)} indexed`;
  return "Preparing index";
}

// A notice row's phase: an error needs the owner, a warning (a service that
// cannot be reached) has work waiting, anything else is scheduled.
export function noticePhase(notice) {
  if (notice.severity === "error") return "Action needed";
  if (notice.severity === "warning") return "Waiting";
  return "Scheduled";
}

export function reviewTitle(n) {
  return `${formatCount(n)} ${plural(n, "item needs review", "items need review")}`;
}

// A folder as the user reads it: a file URI becomes its decoded path.
export function folderLabel(uri) {
  const u = text(uri);
  if (!/^file:\/\//i.test(u)) return u;
  let path = u.slice(7);
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

export function scanRowName(entry, libraryName) {
  let name = "";
  try {
    name = text(libraryName ? libraryName(entry.libraryId) : "").trim();
  } catch {
    name = "";
  }
  if (name) return name;
  const id = text(entry.libraryId);
  if (!id) return "Library";
  return "Library " + (id.length > 12 ? id.slice(0, 8) : id);
}

export function scanPhaseLabel(entry) {
  const phase = text(entry.phase);
  if (!scanActive(entry) && entryHasQueueActivity(entry)) return "Enriching";
  if (!phase) return "Scanning";
  return SCAN_PHASES[phase] || upperFirst(phase);
}

export function scanCountsLine(entry) {
  const folder = [
    entry.folderIndex > 0 && entry.folderTotal > 0 ? `Folder ${formatCount(entry.folderIndex)}/${formatCount(entry.folderTotal)}` : "",
    folderLabel(entry.folderUri),
  ]
    .filter(Boolean)
    .join(" ");
  const counts = `${formatCount(entry.processed)} processed · ${formatCount(entry.found)} found`;
  return folder ? `${folder} · ${counts}` : counts;
}

// The scan row's line of queue details; the local-matching part only while
// the global local-matching queue is idle.
export function scanQueueLine(entry, queue, nowMs = Date.now()) {
  const globalLocalIdle = !queue || queueActivity(queue.enrichQueue) === 0;
  const parts = [
    ["Tags", entry.metadataQueue],
    ["Local", globalLocalIdle ? entry.enrichQueue : null],
    ["Artwork", entry.artworkQueue],
    ["Online", entry.onlineQueue],
    ["Catalog", entry.metadataRefreshQueue],
  ];
  return parts
    .map(([label, q]) => (q ? queueDetail(q, nowMs) : ""))
    .map((d, i) => (d ? `${parts[i][0]} ${d}` : ""))
    .filter(Boolean)
    .join(" · ");
}

// What an activity row shows: name, phase, counts line, bar (a ratio or
// null), queue line and message.
export function describeRow(row, { libraryName, queue, nowMs = Date.now() } = {}) {
  if (row.kind === "scan") {
    const e = row.entry;
    return {
      name: scanRowName(e, libraryName),
      phase: e.error && !scanActive(e) ? "Import paused" : scanPhaseLabel(e),
      counts: scanCountsLine(e),
      bar: e.found > 0 ? Math.min(1, Math.max(0, e.processed / e.found)) : 0,
      queues: scanQueueLine(e, queue, nowMs),
      message: e.error || e.message,
    };
  }
  const info = QUEUE_ROWS[row.queue];
  const subject = row.stage || row.record;
  const progress = queueProgress(subject);
  const out = { name: info.name, phase: info.label, counts: "", bar: progress ? progress.ratio : null, queues: "", message: "" };
  if (row.queue === "online") {
    if (row.stage) out.name = row.stage.label || "Online metadata";
    out.counts = row.stage ? `${row.stage.label} ${queueDetail(row.stage, nowMs)}` : onlineDetail(row.record, nowMs);
  } else if (row.queue === "analysis") {
    if (row.stage) out.name = row.stage.label || "Media analysis";
    out.phase = queueScheduled(subject) ? "Scheduled" : liveCounts(subject).running > 0 ? "Running" : "Queued";
    out.counts = analysisDetail(subject);
  } else {
    out.counts = queueDetail(row.record, nowMs);
  }
  return out;
}

// --- the indicator ---

// The indicator's look: whether it shows, its classes, title, accessible
// name, count and label, from the rows, queue, index and review count.
export function indicatorState({ rows, queue, hydrate, reviewCount }) {
  const review = finite(reviewCount);
  const building = !!(hydrate && hydrate.building);
  const q = queue || emptyQueueSnapshot();
  const activityOf = (key) => queueActivity(q[QUEUES.find((x) => x.key === key).field]);
  const setup = building && activityOf("enrich") === 0 && activityOf("online") === 0 && rows.length === 0;
  const alertOnly = review > 0 && !building && rows.length === 0;
  const scheduledOnly = !building && rows.length > 0 && rows.every((r) => r.scheduled);
  const classes = ["scan-indicator"];
  if (setup) classes.push("setup");
  if (alertOnly) classes.push("alert-only");
  if (scheduledOnly) classes.push("scheduled-only");
  const out = {
    visible: building || rows.length > 0 || review > 0,
    className: classes.join(" "),
    alert: review > 0 || (rows || []).some((r) => r.kind === "scan" && r.entry && r.entry.error),
    label: setup ? indexLabel(hydrate) : "",
    count: "",
    title: "",
    ariaLabel: "",
  };
  if (alertOnly) {
    out.count = formatCount(review);
    out.title = reviewTitle(review);
    out.ariaLabel = "Open activity panel, " + out.title;
    return out;
  }
  const first = QUEUES.find((x) => queueActivity(q[x.field]) > 0);
  const n = first ? queueActivity(q[first.field]) : rows.length;
  if (n > 0 && first && first.key !== "analysis") out.count = formatCount(n);
  if (setup) {
    out.title = indexLabel(hydrate) + ". App is usable meanwhile";
    out.ariaLabel = indexLabel(hydrate) + ". App is usable meanwhile. Open activity panel";
    return out;
  }
  const titles = {
    metadata: () => `Reading embedded tags for ${items(n)}`,
    artwork: () => `Importing ${formatCount(n)} local ${plural(n, "poster", "posters")} and artwork`,
    enrich: () => `Catalog matching ${items(n)}`,
    online: () => `Online extras ${items(n)}`,
    metadataRefresh: () => `Catalog metadata ${items(n)}`,
    analysis: () => {
      const a = q.analysisQueue;
      const { pending, running } = liveCounts(a);
      const scheduled = queueScheduled(a);
      const parts = [];
      if (running > 0) parts.push(`${formatCount(running)} running`);
      if (pending > 0) parts.push(`${formatCount(pending)} ${scheduled ? "scheduled" : "queued"}`);
      if (scheduled && a.nextRunAt) parts.push(`next ${formatTime(a.nextRunAt)}`);
      return "Library ready · background analysis: " + parts.join(", ");
    },
  };
  if (first) {
    out.title = titles[first.key]();
    out.ariaLabel = "Open activity panel, " + out.title;
  } else if (rows.length > 1) {
    out.title = `${formatCount(rows.length)} scans active`;
    out.ariaLabel = `Open activity panel for ${formatCount(rows.length)} active scans`;
  } else if (rows.length === 1) {
    out.title = "Scan active";
    out.ariaLabel = "Open activity panel";
  } else {
    out.title = "Activity";
    out.ariaLabel = "Open activity panel, Activity";
  }
  return out;
}

// --- the panel's text ---

export function panelSubtitle(rows, hydrate) {
  if (!rows.length) return hydrate && hydrate.building ? "Building library index; app remains usable" : "No active scans";
  const active = rows.filter((r) => r.active).length;
  const scheduled = rows.filter((r) => r.scheduled).length;
  const parts = [];
  if (active) parts.push(`${formatCount(active)} active ${plural(active, "stage", "stages")}`);
  if (scheduled) parts.push(`${formatCount(scheduled)} scheduled ${plural(scheduled, "stage", "stages")}`);
  return parts.join(" · ") || "No active scans";
}

// --- one instance ---

// A polled snapshot with the live frames that arrived while it was asked for:
// such a frame wins unless the poll shows the same phase at least as far on.
export function keepNewerFrames(polled, frames) {
  if (!frames || !frames.size) return polled;
  const out = polled.map((entry) => {
    const frame = frames.get(entry.libraryId);
    if (!frame) return entry;
    const pollAhead = entry.phase === frame.phase && entry.processed >= frame.processed && entry.found >= frame.found;
    return pollAhead ? entry : frame;
  });
  for (const [id, frame] of frames) if (!polled.some((e) => e.libraryId === id)) out.push(frame);
  return out;
}

function defaultGo(hash) {
  try {
    globalThis.location.hash = hash;
  } catch {
    /* no location */
  }
}

// env: api (scans, importQueue, hydrateStatus, unmatched), setTimeout,
// clearTimeout, now, go (navigation), libraryName (id → name), keyTarget
// (where Escape is listened for).
export function createScanProgress(env = {}) {
  const deps = {
    api: env.api || defaultApi,
    setTimeout: env.setTimeout || ((fn, ms) => globalThis.setTimeout(fn, ms)),
    clearTimeout: env.clearTimeout || ((h) => globalThis.clearTimeout(h)),
    now: env.now || (() => Date.now()),
    go: env.go || defaultGo,
    libraryName: env.libraryName || null,
    keyTarget: env.keyTarget || null,
  };

  const app = {
    entries: [],
    queue: emptyQueueSnapshot(),
    hydrate: { building: false, ready: false, rows: 0, total: 0 },
    reviewCount: 0,
    rows: [],
    active: false,
    scheduled: false,
    error: null,
    timer: null,
    inFlight: false,
    // Libraries whose live frame arrived while the poll was in flight: the
    // poll's answer may predate that frame.
    framedDuringPoll: new Map(),
    started: false,
    listeners: new Set(),
  };

  let indicator = null;
  let panel = null; // { overlay, list, subtitle, close, onKey }

  function configure(opts) {
    if (!opts) return;
    if (typeof opts.go === "function") deps.go = opts.go;
    if (typeof opts.libraryName === "function") deps.libraryName = opts.libraryName;
  }

  // --- updates ---

  function update() {
    app.rows = activityRows(app.entries, app.queue);
    app.active = app.rows.some((r) => r.active) || app.hydrate.building;
    app.scheduled = app.rows.some((r) => r.scheduled);
    renderIndicator();
    renderPanel();
    for (const fn of [...app.listeners]) {
      try {
        fn(snapshot());
      } catch {
        /* a listener's failure is its own */
      }
    }
  }

  function schedule(ms) {
    if (app.timer !== null) deps.clearTimeout(app.timer);
    app.timer = deps.setTimeout(() => {
      app.timer = null;
      poll();
    }, ms);
  }

  async function poll() {
    if (app.inFlight) {
      schedule(POLL_BUSY_RETRY_MS);
      return;
    }
    if (app.timer !== null) {
      deps.clearTimeout(app.timer);
      app.timer = null;
    }
    app.inFlight = true;
    app.framedDuringPoll.clear();
    const call = (fn) => Promise.resolve().then(fn);
    const skip = Promise.resolve(undefined);
    const [scans, queue, hydrate, review] = await Promise.allSettled([
      call(() => deps.api.scans()),
      call(() => deps.api.importQueue()),
      app.hydrate.ready ? skip : call(() => deps.api.hydrateStatus()),
      call(() => deps.api.unmatched("", 1)),
    ]);
    app.inFlight = false;
    if (scans.status === "fulfilled") {
      app.entries = keepNewerFrames(normalizeScanSnapshot(scans.value), app.framedDuringPoll);
      app.error = null;
    } else {
      app.error = scans.reason || new Error("scan status unavailable");
    }
    if (queue.status === "fulfilled") app.queue = normalizeQueueSnapshot(queue.value);
    else if (scans.status === "fulfilled") app.queue = deriveQueue(app.entries, app.queue);
    if (hydrate.status === "fulfilled" && hydrate.value !== undefined) app.hydrate = normalizeHydrate(hydrate.value);
    if (review.status === "fulfilled") app.reviewCount = finite(member(review.value, "count"));
    update();
    if (app.timer === null && app.hydrate.building) schedule(POLL_INDEX_MS);
  }

  // --- the interface ---

  function start(opts) {
    configure(opts);
    if (app.started) return;
    app.started = true;
    poll();
  }

  function nudge() {
    poll();
  }

  function subscribe(fn) {
    if (typeof fn !== "function") return () => {};
    app.listeners.add(fn);
    return () => app.listeners.delete(fn);
  }

  function snapshot() {
    return { activeRows: app.rows.slice(), entries: app.entries.slice(), queue: app.queue, error: app.error };
  }

  function applyScanFrame(data) {
    const row = normalizeScanRow(data);
    if (!row.libraryId) return;
    const i = app.entries.findIndex((e) => e.libraryId === row.libraryId);
    // A scan that has just ended may have left files to review.
    const ended = TERMINAL_PHASES.has(row.phase) && !(i >= 0 && TERMINAL_PHASES.has(app.entries[i].phase));
    if (i >= 0) app.entries[i] = row;
    else app.entries.push(row);
    if (app.inFlight) app.framedDuringPoll.set(row.libraryId, row);
    if (entryHasQueueActivity(row)) app.queue = deriveQueue([row], app.queue);
    update();
    if (ended && app.started) poll();
  }

  function applyQueue(data) {
    const q = queueFrameSnapshot(data);
    if (!q) return;
    app.queue = q;
    update();
  }

  // --- drawing ---

  // A shown row as it is, or a bare scan entry as its scan row.
  function asRow(row) {
    if (row.kind === "scan" || row.kind === "queue") return row;
    const entry = normalizeScanRow(row);
    return { kind: "scan", phase: entry.phase, entry, active: scanActive(entry), scheduled: false };
  }

  function renderRow(row) {
    const d = describeRow(row, { libraryName: deps.libraryName, queue: app.queue, nowMs: deps.now() });
    const node = el("div", { class: "scan-row" + (row.scheduled ? " scheduled" : "") + " " + row.kind, "data-phase": row.phase || null }, [
      el("div", { class: "scan-row-head" }, [el("span", { class: "scan-row-name" }, d.name), el("span", { class: "scan-row-phase" }, d.phase)]),
      d.counts ? el("div", { class: "scan-row-counts" }, d.counts) : null,
      d.bar === null ? null : bar(d.bar * 100, d.name),
      d.queues ? el("div", { class: "scan-row-queues" }, d.queues) : null,
      d.message ? el("div", { class: "scan-row-message" }, d.message) : null,
    ]);
    return node;
  }

  function bar(percent, label) {
    const width = Math.min(100, Math.max(0, percent)).toFixed(1);
    const attrs = { class: "scan-row-bar", role: "progressbar", "aria-label": label, "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": width };
    return el("div", attrs, [
      el("div", { class: "scan-row-fill", style: `width: ${width}%` }),
    ]);
  }

  function simpleRow(name, phase, detail, opts = {}) {
    const children = [
      el("div", { class: "scan-row-head" }, [el("span", { class: "scan-row-name" }, name), el("span", { class: "scan-row-phase" }, phase)]),
      detail ? el("div", { class: "scan-row-counts" }, detail) : null,
      opts.bar === undefined || opts.bar === null ? null : bar(opts.bar, name),
    ];
    const cls = "scan-row " + (opts.kind || "");
    if (opts.onclick) return el("button", { type: "button", class: cls + " action", onclick: opts.onclick }, children);
    return el("div", { class: cls }, children);
  }

  function goFromPanel(hash) {
    closePanel({ restoreFocus: false });
    try {
      deps.go(hash);
    } catch {
      /* navigation is the shell's */
    }
  }

  function panelRows() {
    const out = [];
    const review = app.reviewCount;
    const reviewRow =
      review > 0 ? simpleRow("❗ " + reviewTitle(review), "Open", "", { kind: "review", onclick: () => goFromPanel(REVIEW_HASH) }) : null;
    const notices = app.queue.notices || [];
    const building = app.hydrate.building;
    if (!app.rows.length && !notices.length && !building) {
      if (reviewRow) out.push(reviewRow);
      if (app.error) out.push(el("div", { class: "scan-empty" }, "Scan status unavailable."));
      else if (!reviewRow) out.push(el("div", { class: "scan-empty" }, "No scans running."));
      return out;
    }
    if (reviewRow) out.push(reviewRow);
    for (const n of notices) {
      out.push(
        simpleRow(n.title, noticePhase(n), n.detail, {
          kind: "notice" + (n.severity === "error" || n.severity === "warning" ? " " + n.severity : ""),
          onclick: n.action ? () => goFromPanel(n.action) : null,
        }),
      );
    }
    if (building) {
      const p = indexProgress(app.hydrate);
      out.push(simpleRow(INDEX_LABEL, "Setup", "App is usable meanwhile · " + indexDetail(app.hydrate), { kind: "index", bar: p.percent }));
    }
    for (const r of app.rows) out.push(renderRow(r));
    return out;
  }

  function renderPanel() {
    if (!panel) return;
    panel.subtitle.textContent = panelSubtitle(app.rows, app.hydrate);
    clear(panel.list);
    for (const node of panelRows()) panel.list.appendChild(node);
  }

  function renderIndicator() {
    if (!indicator) return;
    const s = indicatorState({ rows: app.rows, queue: app.queue, hydrate: app.hydrate, reviewCount: app.reviewCount });
    const b = indicator.button;
    b.className = s.className;
    if (s.visible) b.removeAttribute("hidden");
    else b.setAttribute("hidden", "");
    b.setAttribute("title", s.title);
    b.setAttribute("aria-label", s.ariaLabel);
    show(indicator.alert, s.alert);
    show(indicator.label, !!s.label);
    indicator.label.textContent = s.label;
    show(indicator.count, !!s.count);
    indicator.count.textContent = s.count;
  }

  function show(node, on) {
    if (on) node.removeAttribute("hidden");
    else node.setAttribute("hidden", "");
  }

  function indicatorButton() {
    if (indicator) return indicator.button;
    const spinner = el("span", { class: "scan-indicator-spinner", "aria-hidden": "true" });
    const alert = el("span", { class: "scan-indicator-alert", "aria-hidden": "true" }, "!");
    const label = el("span", { class: "scan-indicator-label" });
    const count = el("span", { class: "scan-indicator-count", "aria-hidden": "true" });
    const button = el(
      "button",
      { type: "button", class: "scan-indicator", hidden: true, "aria-haspopup": "dialog", "data-focus-key": "topbar-activity", onclick: () => openPanel() },
      [spinner, alert, label, count],
    );
    indicator = { button, spinner, alert, label, count };
    renderIndicator();
    return button;
  }

  function keyTarget() {
    return deps.keyTarget || globalThis;
  }

  function openPanel() {
    if (panel) {
      panel.close.focus();
      return;
    }
    const d = globalThis.document;
    const close = el("button", { type: "button", class: "scan-panel-close", "aria-label": "Close", title: "Close", onclick: () => closePanel() }, "×");
    const subtitle = el("p", { class: "scan-panel-subtitle" });
    const list = el("div", { class: "scan-panel-list" });
    const dialog = el("div", { class: "scan-panel", role: "dialog", "aria-modal": "true", "aria-labelledby": "scan-panel-title" }, [
      el("div", { class: "scan-panel-head" }, [
        el("div", { class: "scan-panel-titles" }, [el("h2", { id: "scan-panel-title", class: "scan-panel-title" }, "Activity"), subtitle]),
        close,
      ]),
      list,
    ]);
    const overlay = el("div", { class: "scan-panel-overlay" }, dialog);
    overlay.onclick = (ev) => {
      if (ev && ev.target === overlay) closePanel();
    };
    const onKey = (ev) => {
      if (!ev || !panel) return;
      if (ev.key === "Tab") {
        keepFocusIn(dialog, ev);
        return;
      }
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      if (typeof ev.stopImmediatePropagation === "function") ev.stopImmediatePropagation();
      ev.stopPropagation();
      closePanel();
    };
    const target = keyTarget();
    if (target && typeof target.addEventListener === "function") target.addEventListener("keydown", onKey, true);
    panel = { overlay, list, subtitle, close, onKey, target };
    d.body.appendChild(overlay);
    renderPanel();
    close.focus();
    nudge();
  }

  // Tab and Shift+Tab go round the panel's buttons instead of leaving it.
  function keepFocusIn(dialog, ev) {
    const buttons = dialog.querySelectorAll("button");
    if (!buttons.length) return;
    const first = buttons[0];
    const last = buttons[buttons.length - 1];
    const current = globalThis.document.activeElement;
    const inside = current && dialog.contains(current);
    if (ev.shiftKey && (!inside || current === first)) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (!inside || current === last)) {
      ev.preventDefault();
      first.focus();
    }
  }

  function closePanel({ restoreFocus = true } = {}) {
    if (!panel) return;
    const { overlay, onKey, target } = panel;
    panel = null;
    if (target && typeof target.removeEventListener === "function") target.removeEventListener("keydown", onKey, true);
    overlay.remove();
    if (restoreFocus && indicator && indicator.button.isConnected && !indicator.button.hasAttribute("hidden")) indicator.button.focus();
  }

  return {
    startScanProgress: start,
    nudgeScanProgress: nudge,
    subscribeScanProgress: subscribe,
    setupScanSnapshot: snapshot,
    renderScanProgressRow: (row) => (isObject(row) ? renderRow(asRow(row)) : null),
    applyScanProgressFrame: applyScanFrame,
    applyQueueFrame: applyQueue,
    scanIndicatorButton: indicatorButton,
    openScanPanel: openPanel,
    closeScanPanel: () => closePanel(),
    refreshScanPanel: renderPanel,
    scanPanelOpen: () => !!panel,
    state: () => app,
  };
}

// --- the module's own instance ---

const progress = createScanProgress();

// Reads the state once and follows the live frames from then on; opts may
// give go (navigation) and libraryName (library id → its name).
export function startScanProgress(opts) {
  progress.startScanProgress(opts);
}
export function nudgeScanProgress() {
  progress.nudgeScanProgress();
}
export function subscribeScanProgress(fn) {
  return progress.subscribeScanProgress(fn);
}
export function setupScanSnapshot() {
  return progress.setupScanSnapshot();
}
export function renderScanProgressRow(row) {
  return progress.renderScanProgressRow(row);
}
export function applyScanProgressFrame(data) {
  progress.applyScanProgressFrame(data);
}
export function applyQueueFrame(data) {
  progress.applyQueueFrame(data);
}
export function scanIndicatorButton() {
  return progress.scanIndicatorButton();
}
export function openScanPanel() {
  progress.openScanPanel();
}
// Redraws the open panel (the shell calls it when its library list changes).
export function refreshScanPanel() {
  progress.refreshScanPanel();
}
