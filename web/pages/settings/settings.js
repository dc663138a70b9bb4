// The Settings page at #/settings: the owner's controls over the server
// (remote access, metadata upkeep, version visibility, scan schedule,
// reliability checks, support bundle, plug-ins, optional outside-service
// keys, SMB shares, household users and sharing, import from Plex or Roon,
// listening profiles) and two client-side panels (the server connection
// and the controller diagnostics).
//
// The page decides nothing about rights: it reads everything in parallel,
// draws each section from its own answer and shows a fixed unavailable card
// for a section whose read failed. Secrets typed here (keys, tokens,
// passwords, PINs) are only sent, from password fields that are emptied
// after use; the server never returns them and the page never shows them.
//
// The pure parts (slugs, file names, status lines, grant changes) are
// exported for tests; the page is only touched inside functions.

import {
  api,
  apiURL,
  clearToken,
  forgetServer,
  getServerBaseURL,
  getToken,
  hasConfiguredServer,
  isRemoteServer,
} from "../../data/api.js";
import { requestConfirm, requestText } from "../../ui/prompt.js";
import { loadActivePlugins } from "../../ui/plugins.js";
import { noteActiveProfile, setActiveProfile } from "../../data/home-cache.js";
import { clear, el, loading, toast } from "../../ui/ui.js";

// --- texts ---

export const CONSOLE_SENTENCE = "Owner settings are available from the server's local console.";
export const NOT_IN_BUILD = "Not available in this build.";
export const DEFAULT_BUNDLE_NAME = "orvane-support-bundle.zip";
const UNAVAILABLE = "Settings unavailable.";
const EMPTY_KEY = "Enter a key to replace it";
const MASK = "•••••• (enter to replace)";

// The outside services whose keys the page takes, in page order.
export const PROVIDERS = [
  {
    name: "Last.fm",
    id: "lastfm",
    fields: [{ label: "Optional Last.fm API key", member: "lastfmApiKey", set: MASK, unset: "Optional Last.fm API key" }],
    save: "Save optional Last.fm key",
    toastLabel: "Last.fm key",
  },
  {
    name: "Discogs",
    id: "discogs",
    fields: [{ label: "Optional Discogs token", member: "discogsToken", set: MASK, unset: "Optional Discogs token" }],
    save: "Save optional Discogs token",
    toastLabel: "Discogs token",
  },
  {
    name: "fanart.tv",
    id: "fanarttv",
    fields: [{ label: "Optional fanart.tv API key", member: "fanarttvApiKey", set: MASK, unset: "Optional fanart.tv API key" }],
    save: "Save optional fanart.tv key",
    toastLabel: "fanart.tv key",
  },
  {
    name: "Setlist.fm",
    id: "setlistfm",
    fields: [{ label: "Optional Setlist.fm API key", member: "setlistfmApiKey", set: MASK, unset: "Optional Setlist.fm API key" }],
    save: "Save optional Setlist.fm key",
    toastLabel: "Setlist.fm key",
  },
  {
    name: "TMDb",
    id: "tmdb",
    fields: [{ label: "Optional TMDb quota key", member: "tmdbApiKey", set: "Optional quota key", unset: "Optional TMDb quota key" }],
    save: "Save optional TMDb key",
    toastLabel: "TMDb key",
  },
  {
    name: "IGDB",
    id: "igdb",
    fields: [
      { label: "Optional Client ID", member: "igdbClientId", set: "Optional IGDB Client ID", unset: "Optional IGDB Client ID" },
      { label: "Optional Client Secret", member: "igdbClientSecret", set: MASK, unset: "Optional IGDB Client Secret" },
    ],
    save: "Save optional IGDB credentials",
    toastLabel: "IGDB credentials",
  },
];

export const QUALITIES = ["original", "1080p", "720p", "480p", "360p"];

// --- pure helpers ---

// A section title as the tail of its element id.
export function settingsSlug(title) {
  return String(title || "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

// What a failure says: its message (else the fallback) and, when the
// server does not have the feature, that it is not in this build.
export function failureText(err, fallback) {
  const message = (err && err.message) || fallback || "";
  if (err && err.status === 501) return message ? `${message}. ${NOT_IN_BUILD}` : NOT_IN_BUILD;
  return message;
}

// The file name a Content-Disposition header gives, as written: the
// extended form (charset'language'percent-encoded) before the plain form
// (quoted with backslash escapes, or bare); "" without one.
export function dispositionFileName(header) {
  const h = String(header || "");
  const ext = /(?:^|;)\s*filename\*\s*=\s*([^;]*)/i.exec(h);
  if (ext) {
    let v = ext[1].trim();
    if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.slice(1, -1);
    const parts = /^[^']*'[^']*'(.*)$/.exec(v);
    try {
      const decoded = decodeURIComponent(parts ? parts[1] : v);
      if (decoded) return decoded;
    } catch {
      /* a broken extended form: the plain one decides */
    }
  }
  const quoted = /(?:^|;)\s*filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(h);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1");
  const bare = /(?:^|;)\s*filename\s*=\s*([^;]*)/i.exec(h);
  return bare ? bare[1].trim() : "";
}

const trimDotsAndSpaces = (s) => s.replace(/[. ]+$/, "");

// The name a support bundle is saved under: the last path component only,
// characters that file systems refuse replaced, no leading dots, no
// trailing dots or spaces, ending in ".zip", at most 120 characters.
export function cleanBundleFileName(name) {
  let n = String(name ?? "");
  n = n.slice(Math.max(n.lastIndexOf("/"), n.lastIndexOf("\\")) + 1);
  n = n.replace(/[\u0000-\u001f\u007f-\u009f<>:"|?*]/g, "_");
  n = trimDotsAndSpaces(n.replace(/^\.+/, ""));
  if (!n) return DEFAULT_BUNDLE_NAME;
  if (!/\.zip$/i.test(n)) n += ".zip";
  const chars = [...n];
  if (chars.length > 120) n = trimDotsAndSpaces(chars.slice(0, 116).join("")) + ".zip";
  return n;
}

export const bundleFileName = (header) => cleanBundleFileName(dispositionFileName(header));

// A time the server gave (RFC 3339 text, or seconds or milliseconds since
// the epoch) in the browser's local form; "" for none.
export function localDateTime(value) {
  if (value === null || value === undefined || value === "" || value === 0) return "";
  let t;
  if (typeof value === "number") t = value < 1e11 ? value * 1000 : value;
  else t = Date.parse(String(value));
  if (!Number.isFinite(t) || t <= 0) return "";
  return new Date(t).toLocaleString();
}

// An hour of the day in the browser's local hour format.
export function hourLabel(hour) {
  try {
    return new Date(2000, 0, 1, hour).toLocaleTimeString([], { hour: "numeric" });
  } catch {
    return String(hour);
  }
}

// The enrichment mode shown: the stored mode, else what the older
// "enabled" flag means.
export function maintenanceMode(mm) {
  const m = mm || {};
  if (["off", "continuous", "scheduled"].includes(m.mode)) return m.mode;
  return m.enabled === false ? "off" : "scheduled";
}

const positive = (v) => Number(v) > 0;

export function maintenanceStatusLine(mm) {
  const m = mm || {};
  if (m.lastError) return "Last run failed: " + m.lastError;
  const parts = [];
  if (m.running) parts.push("Selecting catalog metadata work");
  if (positive(m.queueRunning)) parts.push(`${m.queueRunning} refreshing`);
  if (positive(m.pending)) parts.push(`${m.pending} pending`);
  if (positive(m.failed)) parts.push(`${m.failed} failed`);
  if (positive(m.providerRetriesDue)) parts.push(`${m.providerRetriesDue} provider retries due`);
  const last = localDateTime(m.lastRunAt);
  if (last) parts.push("Last run " + last);
  if (positive(m.lastQueued)) {
    const detail = [
      positive(m.lastMissingArtwork) ? `${m.lastMissingArtwork} artwork` : "",
      positive(m.lastMissingDescription) ? `${m.lastMissingDescription} descriptions` : "",
    ].filter(Boolean);
    parts.push(`${m.lastQueued} selected` + (detail.length ? ` (${detail.join(", ")})` : ""));
  }
  const next = localDateTime(m.nextRunAt);
  if (next && maintenanceMode(m) !== "off") parts.push("Next window " + next);
  return parts.length ? parts.join(" · ") : "No maintenance run yet.";
}

// What a pass started by hand did: its count, then the maintenance line
// of the status the server read after it.
export function maintenancePassLine(answer) {
  const a = answer || {};
  const queued = Number(a.run && a.run.queued) || 0;
  const head = queued > 0 ? `Queued ${queued} items.` : 'No eligible metadata work found.';
  return a.status ? `${head} ${maintenanceStatusLine(a.status)}` : head;
}

export function taskTiming(task) {
  const t = task || {};
  const parts = [];
  const last = localDateTime(t.lastRunAt);
  const next = localDateTime(t.nextRunAt);
  if (last) parts.push("Last " + last);
  if (next) parts.push("Next " + next);
  if (parts.length) return parts.join(" · ");
  return t.trigger === "startup" ? "Next app start" : "Pending first run";
}

export function scanMode(scan) {
  const m = scan && scan.mode;
  return m === "daily" || m === "interval" ? m : "off";
}

export function scanStatusLine(scan) {
  const s = scan || {};
  const parts = [];
  const last = localDateTime(s.lastRunAt);
  const next = localDateTime(s.nextRunAt);
  if (last) parts.push("Last scan " + last);
  if (next && scanMode(s) !== "off") parts.push("Next scan " + next);
  return parts.length ? parts.join(" · ") : "No scheduled scan yet.";
}

export function gamepadCountText(n) {
  if (!n) return "No gamepad detected";
  return n === 1 ? "1 gamepad detected" : `${n} gamepads detected`;
}

// A member's grants after one change on one library: the missing grant
// starts from the defaults, clearing view clears play, setting play sets
// view. The other grants are kept as they were.
export function changedGrants(grants, libraryId, field, value) {
  const list = (Array.isArray(grants) ? grants : []).map((g) => ({ ...g }));
  let grant = list.find((g) => g && g.libraryId === libraryId);
  if (!grant) {
    grant = { libraryId, canView: false, canPlay: false, canDownload: false, allowTranscode: true, maxQuality: "original" };
    list.push(grant);
  }
  grant[field] = value;
  if (field === "canView" && !value) grant.canPlay = false;
  if (field === "canPlay" && value) grant.canView = true;
  return list;
}

// A status word as a colour class: pass green, warning amber, the rest red
// (for a check, skip is amber too).
export function statusTone(status, forCheck) {
  const s = String(status || "").toLowerCase();
  if (s === "pass") return "good";
  if (s === "warning" || s === "warn" || (forCheck && s === "skip")) return "warn";
  return "bad";
}

export function reportLine(answer) {
  const report = answer && (answer.report || answer.latest);
  if (!report) return null;
  const parts = [
    report.status ? String(report.status).toUpperCase() : "",
    report.version || "",
    report.build || "",
    localDateTime(report.generatedAt),
  ].filter(Boolean);
  let text = parts.join(" · ");
  if (answer.uploaded !== undefined) text += answer.uploaded ? " · uploaded" : " · saved locally";
  return { text, tone: statusTone(report.status), checks: Array.isArray(report.checks) ? report.checks : [] };
}

// --- building blocks ---

const errorMessage = (err) => (err && err.message) || String(err || "");
const toastError = (err) => toast("Error: " + errorMessage(err));

function section(title, subtitle, children, extraClass) {
  const slug = settingsSlug(title);
  const headId = "settings-" + slug + "-title";
  return el(
    "section",
    {
      class: "settings-card settings-section" + (extraClass ? " " + extraClass : ""),
      id: "settings-" + slug,
      "aria-labelledby": headId,
      "data-focus-container": "settings:" + slug,
      "data-focus-axis": "vertical",
    },
    [
      el("h2", { class: "settings-card-title", id: headId }, title),
      subtitle ? el("p", { class: "settings-card-subtitle" }, subtitle) : null,
      ...children,
    ],
  );
}

// The card of a section whose read failed: the console sentence for a
// refusal, the build sentence for a feature the server does not have.
export function unavailableCard(title, err) {
  const status = err && err.status;
  const subtitle = status === 403 ? CONSOLE_SENTENCE : status === 501 ? NOT_IN_BUILD : "";
  return section(title, subtitle, [el("p", { class: "settings-unavailable-message" }, (err && err.message) || UNAVAILABLE)], "settings-unavailable");
}

let fieldSeq = 0;

// A labelled control: the label names the control by its id.
function field(labelText, control, hint) {
  const id = control.getAttribute("id") || "settings-field-" + ++fieldSeq;
  control.setAttribute("id", id);
  return el("div", { class: "settings-field" }, [
    el("label", { class: "settings-label", for: id }, labelText),
    control,
    hint ? el("div", { class: "settings-hint" }, hint) : null,
  ]);
}

function checkField(labelText, checked, onchange) {
  const box = el("input", { type: "checkbox", onchange });
  box.checked = !!checked;
  return { box, node: el("label", { class: "settings-check" }, [box, el("span", null, labelText)]) };
}

function select(options, value) {
  const node = el(
    "select",
    null,
    options.map(([v, label]) => el("option", { value: String(v) }, label)),
  );
  node.value = String(value);
  return node;
}

const hourSelect = (value) =>
  select(
    Array.from({ length: 24 }, (_, h) => [h, hourLabel(h)]),
    value,
  );

function numberInput(value, min, max, step) {
  const node = el("input", { type: "number", min: String(min), max: String(max), step: step ? String(step) : null, inputmode: "numeric" });
  node.value = String(value);
  return node;
}

function secretInput(placeholder, label) {
  return el("input", { type: "password", autocomplete: "off", placeholder, "aria-label": label || placeholder, spellcheck: "false" });
}

function textInput(placeholder, type = "text") {
  return el("input", { type, placeholder, autocomplete: "off", spellcheck: "false" });
}

const button = (label, onclick, primary) => el("button", { type: "button", class: primary ? "btn primary" : "btn", onclick }, label);
const statusLine = (text) => el("div", { class: "settings-status", role: "status", "aria-live": "polite" }, text || "");
const pill = (text, tone) => el("span", { class: "settings-pill" + (tone ? " " + tone : "") }, text);
const number = (input, fallback) => {
  const n = Math.round(Number(input.value));
  return Number.isFinite(n) && String(input.value).trim() !== "" ? n : fallback;
};

// Runs a change; on success toasts and reloads the page, on failure toasts
// "Error: <message>" (or hands the error to onError).
async function change(page, run, success, onError) {
  try {
    await run();
  } catch (err) {
    if (onError) onError(err);
    else toast("Error: " + failureText(err));
    return false;
  }
  if (success) toast(success);
  page.reload();
  return true;
}

// --- sections ---

function serverConnectionSection() {
  const base = getServerBaseURL();
  const remote = isRemoteServer();
  const actions = [];
  if (base) {
    actions.push(
      button("Change server", () => {
        forgetServer(base);
        clearToken();
        globalThis.location.reload();
      }),
    );
  }
  if (getToken()) {
    actions.push(
      button("Rotate device token", async () => {
        try {
          const answer = await api.rotateSession();
          if (!answer || !answer.token) throw new Error("The server returned no replacement token");
          toast("Device token rotated");
        } catch (err) {
          toastError(err);
        }
      }),
    );
  }
  return section(
    "Server connection",
    remote ? "This hosted web app is connected to a remote Orvane server." : "Using the embedded same-origin Orvane server.",
    [
      el("div", { class: "settings-value" }, base || "Embedded server"),
      actions.length ? el("div", { class: "settings-actions" }, actions) : null,
    ],
  );
}

function remoteAccessSection(page, answer, audit) {
  const enabled = !(answer && answer.enabled === false);
  const toggle = button(enabled ? "Disable remote access" : "Enable remote access", async () => {
    if (enabled) {
      const ok = await requestConfirm({ title: "Disable all remote access now?", message: "Local playback will keep working.", confirmLabel: "Disable" });
      if (!ok) return;
    }
    toggle.disabled = true;
    const done = await change(page, () => api.setRemoteAccess(!enabled), enabled ? "Remote access disabled" : "Remote access enabled");
    if (!done) toggle.disabled = false;
  }, !enabled);
  if (enabled) toggle.classList.add("danger");
  const entries = ((audit && audit.entries) || []).slice(0, 20);
  return section(
    "Remote access",
    enabled
      ? "Remote clients can authenticate. Library grants and streaming caps remain authoritative."
      : "Remote authentication is blocked. The local console remains available.",
    [
      el("div", { class: "settings-row" }, [pill(enabled ? "Enabled" : "Disabled", enabled ? "good" : "warn"), toggle]),
      el("h3", { class: "settings-subhead" }, "Recent access"),
      entries.length
        ? el(
            "ul",
            { class: "settings-list settings-audit" },
            entries.map((e) =>
              el("li", null, [
                el("span", { class: "settings-audit-action" }, e.action || "access"),
                el("span", { class: "settings-muted" }, e.entityId || e.userId || "server"),
                el("span", { class: "settings-audit-decision" }, e.decision || ""),
              ]),
            ),
          )
        : el("p", { class: "settings-muted" }, "No remote playback decisions recorded yet."),
    ],
  );
}

function libraryMetadataSection(page, settings) {
  const mm = settings.metadataMaintenance || {};
  const mode = select([["off", "Off"], ["continuous", "Continuous"], ["scheduled", "Nightly window"]], maintenanceMode(mm));
  const fill = checkField("Only fetch missing metadata (don't refresh existing)", mm.fillMissingOnly !== false);
  const start = hourSelect(Number.isInteger(mm.startHour) ? mm.startHour : 3);
  const end = hourSelect(Number.isInteger(mm.endHour) ? mm.endHour : 6);
  const batch = numberInput(mm.batchSize ?? 250, 25, 5000, 25);
  const refresh = numberInput(mm.refreshDays ?? 30, 7, 365);
  const retry = numberInput(mm.missingArtworkRetryDays ?? 7, 1, 90);
  const status = statusLine(maintenanceStatusLine(mm));
  let busy = false;
  const setBusy = (on) => {
    busy = on;
    save.disabled = on;
    repair.disabled = on;
  };
  const save = button("Save schedule", async () => {
    if (busy) return;
    setBusy(true);
    status.textContent = "Saving...";
    const body = {
      metadataMaintenance: {
        mode: mode.value,
        fillMissingOnly: fill.box.checked,
        startHour: Number(start.value),
        endHour: Number(end.value),
        batchSize: number(batch, 250),
        refreshDays: number(refresh, 30),
        missingArtworkRetryDays: number(retry, 7),
      },
    };
    const ok = await change(page, () => api.updateSettings(body), "Metadata schedule saved", (err) => {
      status.textContent = failureText(err, "Could not save metadata schedule");
    });
    if (!ok) setBusy(false);
  }, true);
  const repair = button("Repair missing metadata", async () => {
    if (busy) return;
    setBusy(true);
    status.textContent = "Selecting metadata work...";
    try {
      const answer = await api.runMetadataMaintenance(true);
      const queued = Number(answer && answer.run && answer.run.queued) || 0;
      status.textContent = maintenancePassLine(answer);
      toast(queued > 0 ? `Queued ${queued} metadata items` : 'Metadata is current');
    } catch (err) {
      status.textContent = failureText(err, "Metadata repair failed");
    }
    setBusy(false);
  });
  const blockers = (Array.isArray(mm.blockers) ? mm.blockers : []).map((b) => {
    const item = typeof b === "string" ? { detail: b } : b || {};
    return el("div", { class: "settings-blocker" }, [
      el("div", { class: "settings-blocker-title" }, item.title || "Metadata limitation"),
      item.detail ? el("div", { class: "settings-muted" }, item.detail) : null,
      item.action ? button("Configure", () => (globalThis.location.hash = item.action)) : null,
    ]);
  });
  const tasks = Array.isArray(mm.tasks) ? mm.tasks : [];
  return section("Library metadata", "Scheduled catalog upkeep and shared quiet hours", [
    el("div", { class: "settings-grid" }, [
      field("When to enrich", mode),
      el("div", { class: "settings-field wide" }, [
        fill.node,
        el("div", { class: "settings-hint" }, "Continuous + fill-missing quietly closes metadata gaps in the background without re-refreshing items that are already complete."),
      ]),
      field("Window starts", start),
      field("Window ends", end),
      field("Queue batch size", batch),
      field("Refresh after (days)", refresh),
      field("Retry missing art (days)", retry),
    ]),
    el("div", { class: "settings-actions" }, [save, repair]),
    status,
    ...blockers,
    el("h3", { class: "settings-subhead" }, "Maintenance"),
    tasks.length
      ? el("table", { class: "settings-table" }, [
          el("thead", null, el("tr", null, ["Task", "Cadence", "Last / next run"].map((h) => el("th", { scope: "col" }, h)))),
          el(
            "tbody",
            null,
            tasks.map((t) => el("tr", null, [el("td", null, t.name || "Maintenance task"), el("td", null, t.cadence || "—"), el("td", null, taskTiming(t))])),
          ),
        ])
      : el("p", { class: "settings-muted" }, "Task status is not available yet."),
  ]);
}

function versionsSection(page, settings) {
  const shown = !!settings.showHiddenTracksAndAlbums;
  const text = (on) => (on ? "Alternate versions are shown in normal browsing." : "Alternate versions are collapsed to their primary.");
  const status = statusLine(text(shown));
  const check = checkField("Show Hidden Tracks And Albums", shown, async () => {
    const on = check.box.checked;
    check.box.disabled = true;
    const ok = await change(
      page,
      () => api.updateSettings({ showHiddenTracksAndAlbums: on }),
      on ? "Hidden tracks and albums shown" : "Alternate versions hidden",
      (err) => {
        check.box.checked = !on;
        status.textContent = failureText(err, "Could not update version visibility");
      },
    );
    if (!ok) check.box.disabled = false;
  });
  return section(
    "Album and track versions",
    "Duplicate sets keep every owned file; normal browsing shows only the primary version.",
    [check.node, status],
  );
}

function libraryScanSection(page, settings) {
  const scan = settings.libraryScan || {};
  const mode = select([["off", "Off"], ["daily", "Daily"], ["interval", "Every N hours"]], scanMode(scan));
  const hour = hourSelect(Number.isInteger(scan.hour) ? scan.hour : 4);
  const every = numberInput(Number(scan.intervalHours) > 0 ? scan.intervalHours : 12, 1, 168);
  const hourField = field("Scan at", hour);
  const everyField = field("Every N hours", every);
  const sync = () => {
    hourField.hidden = mode.value !== "daily";
    everyField.hidden = mode.value !== "interval";
  };
  mode.onchange = sync;
  sync();
  const status = statusLine(scanStatusLine(scan));
  const save = button("Save scan schedule", async () => {
    save.disabled = true;
    status.textContent = "Saving...";
    const body = { libraryScan: { mode: mode.value, hour: Number(hour.value), intervalHours: number(every, 12) } };
    const ok = await change(page, () => api.updateSettings(body), "Scan schedule saved", (err) => {
      status.textContent = failureText(err, "Could not save scan schedule");
    });
    if (!ok) save.disabled = false;
  }, true);
  return section("Library scan", "When to rescan libraries for new and changed files", [
    el("div", { class: "settings-grid" }, [field("When to scan", mode), hourField, everyField]),
    el("div", { class: "settings-actions" }, [save]),
    status,
  ]);
}

function controllerSection(controllerInput) {
  const body = el("div", { class: "settings-controller" });
  const draw = () => {
    const status = controllerInput && typeof controllerInput.status === "function" ? controllerInput.status() || {} : null;
    const pads = (status && Array.isArray(status.gamepads) ? status.gamepads : []).filter(Boolean);
    const source = status ? status.source || "unknown" : "unavailable";
    const action = (status && status.action) || "None yet";
    clear(body);
    body.appendChild(el("p", null, "Status: " + gamepadCountText(pads.length)));
    body.appendChild(
      pads.length
        ? el(
            "ul",
            { class: "settings-list" },
            pads.map((g) => el("li", null, `${g.id} · ${g.mapping} · ${(g.buttons && g.buttons.length) ?? g.buttons} buttons / ${(g.axes && g.axes.length) ?? g.axes} axes`)),
          )
        : el("p", { class: "settings-muted" }, "Connect a controller to see its browser mapping here."),
    );
    body.appendChild(el("p", null, `Last input: ${source} · Action: ${action}`));
  };
  draw();
  const node = section("Controller input", "Live diagnostics for the single shared keyboard/gamepad navigation layer.", [
    body,
    el("h3", { class: "settings-subhead" }, "Standard mapping"),
    el("p", null, "D-pad/left stick: move · A: select · B: back · X/Y: actions · LB/RB: tabs · LT/RT: page · View: search · Menu: quick menu"),
    el(
      "p",
      { class: "settings-muted" },
      "SteamOS/WebKitGTK validation status is recorded in the controller UI audit. Keyboard arrows, Enter, Escape, brackets and Page Up/Down are equivalent inputs.",
    ),
  ]);
  const target = controllerInput && typeof controllerInput.addEventListener === "function" ? controllerInput : globalThis;
  const onChange = () => {
    if (!node.isConnected) {
      target.removeEventListener("controllerstatuschange", onChange);
      return;
    }
    draw();
  };
  if (target && typeof target.addEventListener === "function") target.addEventListener("controllerstatuschange", onChange);
  return node;
}

function reliabilitySection() {
  const line = el("div", { class: "settings-report-line", role: "status", "aria-live": "polite" }, "Loading latest report...");
  const checks = el("div", { class: "settings-checks" });
  let generation = 0;
  let running = false;
  const show = (answer) => {
    clear(checks);
    line.className = "settings-report-line";
    const r = reportLine(answer);
    if (!r) {
      line.textContent = "No report has run yet.";
      return;
    }
    line.textContent = r.text;
    line.classList.add(r.tone);
    for (const c of r.checks) {
      checks.appendChild(
        el("div", { class: "settings-check-row" }, [
          el("span", { class: "settings-check-id" }, String((c && c.id) || "")),
          el("span", { class: "settings-muted" }, `${(c && c.durationMs) ?? 0} ms`),
          el("span", { class: "settings-check-status " + statusTone(c && c.status, true) }, String((c && c.status) || "")),
        ]),
      );
    }
  };
  const mine = ++generation;
  api.healthReport().then(
    (answer) => {
      if (mine === generation) show(answer);
    },
    () => {
      if (mine !== generation) return;
      line.className = "settings-report-line";
      line.textContent = "No report is available from this console.";
    },
  );
  const run = async (depth) => {
    if (running) return;
    running = true;
    standard.disabled = true;
    deep.disabled = true;
    const gen = ++generation;
    clear(checks);
    line.className = "settings-report-line";
    line.textContent = depth === "deep" ? "Running deep checks..." : "Running checks...";
    try {
      const answer = await api.runHealthReport(depth);
      if (gen === generation) {
        show(answer);
        const report = answer && (answer.report || answer.latest);
        toast(report && String(report.status).toLowerCase() === "pass" ? "Reliability checks passed" : "Reliability checks completed");
      }
    } catch (err) {
      if (gen === generation) {
        line.className = "settings-report-line bad";
        line.textContent = failureText(err, "Reliability checks failed");
      }
    }
    running = false;
    standard.disabled = false;
    deep.disabled = false;
  };
  const standard = button("Run checks", () => run("standard"), true);
  const deep = button("Run deep checks", () => run("deep"));
  return section("Reliability", "Content-blind checks run after each version launch and periodically, then upload for review.", [
    line,
    checks,
    el("div", { class: "settings-actions" }, [standard, deep]),
  ]);
}

// The support bundle, asked for directly: the answer is a ZIP, not JSON.
async function fetchSupportBundle() {
  const headers = {};
  const token = getToken();
  if (token) headers.Authorization = "Bearer " + token;
  const init = { method: "POST", headers };
  if (hasConfiguredServer()) init.credentials = "include";
  const res = await globalThis.fetch(apiURL("/api/support-bundle"), init);
  if (!res.ok) {
    let message = `${res.status} ${res.statusText || ""}`.trim() || "Support bundle request failed";
    try {
      const body = JSON.parse(await res.text());
      if (body && typeof body.error === "string" && body.error) message = body.error;
    } catch {
      /* not JSON */
    }
    const err = new Error(message);
    err.status = res.status;
    throw err;
  }
  const blob = await res.blob();
  if (!blob || !blob.size) throw new Error("The server returned an empty support bundle");
  return { blob, name: bundleFileName(res.headers.get("Content-Disposition")) };
}

function supportBundleSection() {
  const status = statusLine("");
  let busy = false;
  const download = button("Download support bundle", async () => {
    if (busy) return;
    busy = true;
    download.disabled = true;
    status.className = "settings-status";
    status.textContent = "Collecting diagnostics and preparing the ZIP...";
    try {
      const { blob, name } = await fetchSupportBundle();
      const url = URL.createObjectURL(blob);
      const link = el("a", { href: url, download: name, hidden: true });
      globalThis.document.body.appendChild(link);
      link.click();
      link.remove();
      URL.revokeObjectURL(url);
      status.textContent = "Support bundle download started.";
      toast("Support bundle download started");
    } catch (err) {
      const message = failureText(err);
      status.className = "settings-status bad";
      status.textContent = "Support bundle failed: " + message;
      toast("Error: " + message);
    }
    busy = false;
    download.disabled = false;
  }, true);
  return section(
    "Support bundle",
    "Create a diagnostics ZIP for troubleshooting. This can take up to a minute and is available only from the local console.",
    [el("div", { class: "settings-actions" }, [download]), status],
  );
}

async function reloadClientPlugins() {
  try {
    await loadActivePlugins({ force: true });
  } catch {
    /* the page's plug-ins stay as they were */
  }
}

function pluginsSection(page, answer) {
  const list = (answer && Array.isArray(answer.plugins) ? answer.plugins : Array.isArray(answer) ? answer : []).filter(Boolean);
  const rescan = button("Rescan plugin folder", () =>
    change(page, async () => {
      await api.rescanPlugins();
      await reloadClientPlugins();
    }, "Plugins rescanned"),
  true);
  const rows = list.map((p) => {
    const m = p.manifest || {};
    const name = m.name || m.id || "Unnamed plugin";
    const perms = Array.isArray(m.permissions) && m.permissions.length ? m.permissions.join(", ") : "none";
    const state = p.error ? ["error", "bad"] : p.enabled ? ["enabled", "good"] : ["available", ""];
    const toggle = button(p.enabled ? "Disable" : "Enable", () =>
      change(page, async () => {
        await (p.enabled ? api.disablePlugin(m.id) : api.enablePlugin(m.id));
        await reloadClientPlugins();
      }, (p.enabled ? "Disabled " : "Enabled ") + name),
    !p.enabled);
    return el("div", { class: "settings-item" }, [
      el("div", { class: "settings-item-head" }, [
        el("span", { class: "settings-item-name" }, name),
        m.version ? el("span", { class: "settings-muted" }, String(m.version)) : null,
        el("span", { class: "settings-muted" }, m.type || "unknown"),
        pill(state[0], state[1]),
        toggle,
      ]),
      m.description ? el("div", null, m.description) : null,
      el("div", { class: "settings-muted" }, "Permissions: " + perms),
      p.error ? el("div", { class: "settings-error" }, String(p.error)) : null,
    ]);
  });
  return section(
    "Plugins",
    "Drop plugin folders into the server's plugin folder (plugins beside the catalogue unless -plugins names another), rescan, then enable the packs you trust. Active plugins can add modes, metadata sources, themes, visualizers, and UI extensions. A plugin whose files change after you enable it stays off until you enable it again.",
    [el("div", { class: "settings-actions" }, [rescan]), ...(rows.length ? rows : [el("p", { class: "settings-muted" }, "No plugin folders found.")])],
  );
}

function providerBlock(page, settings, p) {
  const configured = !!settings[p.id + "Configured"];
  const source = settings[p.id + "Source"];
  const inputs = p.fields.map((f) => secretInput(configured ? f.set : f.unset, f.label));
  const empty = () => {
    for (const i of inputs) i.value = "";
  };
  const save = button(p.save, async () => {
    const body = {};
    p.fields.forEach((f, i) => {
      // Blank text would clear the key on the server as surely as none.
      const value = inputs[i].value.trim();
      if (value) body[f.member] = value;
    });
    if (!Object.keys(body).length) {
      toast(EMPTY_KEY);
      return;
    }
    save.disabled = true;
    empty();
    const ok = await change(page, () => api.updateSettings(body), p.toastLabel + " saved");
    if (!ok) save.disabled = false;
  }, true);
  const actions = [save];
  if (configured && source === "settings") {
    actions.push(
      button("Clear", async () => {
        const ok = await requestConfirm({
          title: `Clear the ${p.toastLabel}?`,
          message: "The stored value is removed from the server.",
          confirmLabel: "Clear",
        });
        if (!ok) return;
        empty();
        const body = {};
        for (const f of p.fields) body[f.member] = "";
        await change(page, () => api.updateSettings(body), p.toastLabel + " cleared");
      }),
    );
  }
  return el("div", { class: "settings-item settings-provider", "data-provider": p.id }, [
    el("div", { class: "settings-item-head" }, [
      el("span", { class: "settings-item-name" }, p.name),
      pill(configured ? "configured · " + (source === "bundled" ? "built-in" : source || "settings") : "not set", configured ? "good" : ""),
    ]),
    el("div", { class: "settings-grid" }, p.fields.map((f, i) => field(f.label, inputs[i]))),
    el("div", { class: "settings-actions" }, actions),
  ]);
}

function providersSection(page, settings) {
  return section(
    "Optional provider boosts",
    "Orvane enriches every mode out of the box with keyless providers. These credentials are server-side quota and coverage boosts only; they are never required and never shown again.",
    PROVIDERS.map((p) => providerBlock(page, settings, p)),
  );
}

function smbSection(page, shares) {
  const list = Array.isArray(shares) ? shares : [];
  const rows = list.map((s) =>
    el("div", { class: "settings-item settings-row" }, [
      el("span", { class: "settings-item-name" }, `smb://${s.host}/${s.share || "*"}`),
      el("span", { class: "settings-muted" }, (s.user || "guest") + (s.domain ? " @ " + s.domain : "") + (s.hasPassword ? " · 🔑" : "")),
      button("Remove", () => change(page, () => api.deleteSMBShare(s.host, s.share || ""), "Share removed")),
    ]),
  );
  const host = textInput("NAS hostname (preferred) or host:445");
  const share = textInput("share name (blank = any share on host)");
  const user = textInput("username (blank = guest)");
  const password = secretInput("password");
  const domain = textInput("domain (optional)");
  const add = button("Add / update share", async () => {
    if (!host.value.trim()) {
      toast("Host is required");
      return;
    }
    const body = { host: host.value.trim(), share: share.value.trim(), user: user.value, password: password.value, domain: domain.value };
    password.value = "";
    await change(page, () => api.addSMBShare(body), "Share saved");
  }, true);
  return section(
    "Network shares (SMB)",
    "Add read-only SMB/CIFS credentials, then create a library pointed at an smb://host/share/path folder. Prefer a hostname over an IP. Mounted NFS/SMB drives can be selected as Local folders; Ethernet is recommended for large libraries. Passwords are stored on the server and never returned.",
    [
      ...(rows.length ? rows : [el("p", { class: "settings-muted" }, "No shares configured.")]),
      el("div", { class: "settings-grid" }, [
        field("Host", host),
        field("Share", share),
        field("User", user),
        field("Password", password),
        field("Domain", domain),
      ]),
      el("div", { class: "settings-actions" }, [add]),
    ],
  );
}

// Runs a member action: success toasts and reloads, failure toasts the
// error's message.
const memberAction = (page, run, success) =>
  change(page, run, success, (err) => toast(failureText(err)));

function memberBlock(page, entry, libraries) {
  const u = entry.user || {};
  const name = u.displayName || u.id || "Member";
  const grants = Array.isArray(entry.grants) ? entry.grants : [];
  const addIdentity = async () => {
    const provider = await requestText({ title: "Add identity", label: "Provider (email or steam)", confirmLabel: "Next" });
    if (!provider) return;
    const externalId = await requestText({ title: `Add ${provider} identity`, label: "Email or SteamID64", confirmLabel: "Add" });
    if (!externalId) return;
    await memberAction(page, () => api.addUserIdentity(u.id, { provider, externalId, verified: false }), "Identity added");
  };
  const remove = async () => {
    const ok = await requestConfirm({ title: `Remove ${name}?`, message: "Access is revoked immediately.", confirmLabel: "Remove" });
    if (ok) await memberAction(page, () => api.deleteUser(u.id), "Member removed");
  };
  const identities = (Array.isArray(entry.identities) ? entry.identities : []).map((b) =>
    el("span", { class: "settings-pill" }, [
      `${b.provider} · ${b.externalId}`,
      el(
        "button",
        {
          type: "button",
          class: "settings-pill-remove",
          "aria-label": `Remove ${b.provider} identity ${b.externalId}`,
          onclick: () => memberAction(page, () => api.deleteUserIdentity(u.id, b.id), "Identity removed"),
        },
        "×",
      ),
    ]),
  );
  const grantRow = (lib) => {
    const current = () => grants.find((g) => g && g.libraryId === lib.id) || {};
    const g = current();
    const boxes = {};
    const onChange = (fieldName, value) =>
      change(page, () => api.replaceUserGrants(u.id, changedGrants(grants, lib.id, fieldName, value)), `Sharing updated for ${name}`, (err) => {
        toast(failureText(err));
        sync();
      });
    const box = (label, key, dflt) => {
      const c = checkField(label, g[key] ?? dflt, () => onChange(key, c.box.checked));
      boxes[key] = [c.box, dflt];
      return c.node;
    };
    const quality = select(QUALITIES.map((q) => [q, q]), g.maxQuality || "original");
    quality.setAttribute("aria-label", `Quality for ${lib.name || lib.id}`);
    quality.onchange = () => onChange("maxQuality", quality.value);
    const sync = () => {
      const now = current();
      for (const [key, [b, dflt]] of Object.entries(boxes)) b.checked = !!(now[key] ?? dflt);
      quality.value = now.maxQuality || "original";
    };
    return el("div", { class: "settings-grant" }, [
      el("span", { class: "settings-grant-library" }, lib.name || lib.id),
      box("View", "canView", false),
      box("Play", "canPlay", false),
      box("Transcode", "allowTranscode", true),
      box("Download", "canDownload", false),
      quality,
    ]);
  };
  return el("div", { class: "settings-item settings-member", "data-user-id": u.id || null }, [
    el("div", { class: "settings-item-head" }, [
      el("span", { class: "settings-item-name" }, name),
      u.disabled ? pill("disabled", "warn") : null,
      button(u.disabled ? "Enable" : "Disable", () =>
        memberAction(page, () => api.updateUser(u.id, { disabled: !u.disabled }), u.disabled ? `Enabled ${name}` : `Disabled ${name}`),
      ),
      button("Add identity", addIdentity),
      button("Remove", remove),
    ]),
    identities.length ? el("div", { class: "settings-pills" }, identities) : null,
    ...libraries.map(grantRow),
  ]);
}

function sharingSection(page, overview, friends) {
  const o = overview || {};
  const libraries = (Array.isArray(o.libraries) ? o.libraries : []).filter(Boolean);
  const members = (Array.isArray(o.users) ? o.users : []).filter((e) => e && e.user && e.user.role !== "owner");
  const email = textInput("name@example.com", "email");
  const steam = textInput("SteamID64 (optional)");
  const claim = el("input", { type: "text", readonly: true, placeholder: "Signed claim appears here" });
  const libraryBoxes = libraries.map((lib) => ({ lib, c: checkField(lib.name || lib.id, false) }));
  const friendList = (Array.isArray(friends) ? friends : []).filter(Boolean);
  let friendPicker = null;
  if (friendList.length) {
    const picker = select([["", "Choose a Steam friend"], ...friendList.map((f) => [f.steamId, `${f.name} · ${f.steamId}`])], "");
    picker.onchange = () => {
      if (picker.value) steam.value = picker.value;
    };
    friendPicker = field("Steam friends", picker);
  }
  const create = button("Create signed invitation", async () => {
    const hintEmail = email.value.trim();
    const hintSteamId = steam.value.trim();
    const chosen = libraryBoxes.filter((b) => b.c.box.checked);
    if ((!hintEmail && !hintSteamId) || !chosen.length) {
      toast("Choose an identity and at least one library");
      return;
    }
    const grants = chosen.map(({ lib }) => ({
      libraryId: lib.id,
      canView: true,
      canPlay: true,
      allowTranscode: true,
      canDownload: false,
      maxQuality: "1080p",
    }));
    try {
      const answer = await api.createInvitation({ hintEmail, hintSteamId, grants });
      claim.value = (answer && answer.claim) || "";
      toast("Invitation created");
    } catch (err) {
      toastError(err);
    }
  }, true);
  const pending = (Array.isArray(o.invitations) ? o.invitations : []).filter((i) => i && i.status === "pending");
  return section(
    "Users & Sharing",
    "Invite Orvane accounts by email or Steam identity, then enforce view, playback, download, transcode, and quality per library. Disable and revoke take effect immediately.",
    [
      ...(members.length ? members.map((m) => memberBlock(page, m, libraries)) : [el("p", { class: "settings-muted" }, "No members yet.")]),
      el("h3", { class: "settings-subhead" }, "Create invitation"),
      el("div", { class: "settings-grid" }, [friendPicker, field("Email", email), field("SteamID64", steam)]),
      libraryBoxes.length ? el("div", { class: "settings-checks-inline" }, libraryBoxes.map((b) => b.c.node)) : null,
      el("div", { class: "settings-actions" }, [create]),
      field("Single-use claim", claim),
      ...pending.map((i) =>
        el("div", { class: "settings-item settings-row" }, [
          el("span", null, i.hintEmail || i.hintSteamId || i.hintPlex || i.id),
          button("Revoke", () => change(page, () => api.revokeInvitation(i.id), "Invitation revoked")),
        ]),
      ),
    ],
  );
}

function importSection(page, status) {
  const plexURL = textInput("http://127.0.0.1:32400", "url");
  const plexToken = secretInput("Plex token (never stored)");
  const shares = checkField("Mirror Plex users/shares into pending invitations", false);
  const roonPath = textInput("/path/to/roon-export.json");
  const result = el("pre", { class: "settings-result", "aria-label": "Import result" });
  let runId = "";
  let proposals = [];
  const showAnswer = (answer) => {
    result.textContent = JSON.stringify(answer ?? null, null, 2);
  };
  const remember = (answer) => {
    runId = (answer && answer.run && answer.run.runId) || "";
    proposals = (answer && answer.snapshot && Array.isArray(answer.snapshot.libraries) && answer.snapshot.libraries) || [];
  };
  const plexBody = () => ({ baseURL: plexURL.value.trim(), token: plexToken.value, includeShares: shares.box.checked });
  const validate = button("Validate Plex", async () => {
    const body = plexBody();
    plexToken.value = "";
    try {
      showAnswer(await api.validatePlexImport(body));
    } catch (err) {
      toast(failureText(err));
    }
  });
  const preview = button("Preview Plex", async () => {
    const body = plexBody();
    plexToken.value = "";
    try {
      const answer = await api.previewPlexImport(body);
      remember(answer);
      showAnswer(answer);
      toast("Plex preview ready");
    } catch (err) {
      toast("Import error: " + failureText(err));
    }
  }, true);
  const roon = button("Preview Roon", async () => {
    try {
      const answer = await api.previewRoonImport({ path: roonPath.value.trim() });
      remember(answer);
      showAnswer(answer);
      toast("Roon preview ready");
    } catch (err) {
      toast("Import error: " + failureText(err));
    }
  });
  const confirmLibraries = button("Confirm proposed libraries", async () => {
    if (!runId || !proposals.length) {
      toast("Preview a Plex import first");
      return;
    }
    try {
      const answer = await api.confirmImportLibraries(
        proposals.map((p) => ({ runId, sourceKey: p.key, name: p.name, folders: p.folders })),
      );
      showAnswer(answer);
      toast("Libraries created and scans started. Preview again after scans finish.");
    } catch (err) {
      toast("Library confirmation error: " + failureText(err));
    }
  });
  const runStep = (label, call, success) =>
    button(label, () => {
      if (!runId) {
        toast("Preview an import first");
        return undefined;
      }
      return change(page, () => call(runId), success, (err) => toast("Import error: " + failureText(err)));
    }, label === "Apply preview");
  const runs = (status && Array.isArray(status.runs) ? status.runs : []).slice(0, 8);
  return section(
    "Import from Plex or Roon",
    "Validate and preview first. Source credentials stay in this request; durable status contains only normalized counts. Confirm Plex folders locally, let scans finish, preview again, then apply.",
    [
      el("div", { class: "settings-grid" }, [field("Plex server URL", plexURL), field("Plex token", plexToken), field("Roon export", roonPath)]),
      shares.node,
      el("div", { class: "settings-actions" }, [
        validate,
        preview,
        roon,
        confirmLibraries,
        runStep("Apply preview", (id) => api.applyImport(id), "Import applied"),
        runStep("Resume", (id) => api.resumeImport(id), "Import resumed"),
      ]),
      result,
      runs.length
        ? el("ul", { class: "settings-list" }, runs.map((r) => el("li", null, `${r.sourceType} ${r.runId} ${r.state}`)))
        : null,
    ],
  );
}

function profilesSection(page, answer) {
  const list = (answer && Array.isArray(answer.profiles) ? answer.profiles : []).filter(Boolean);
  const active = answer && answer.active;
  noteActiveProfile(active);
  const rows = list.map((p) => {
    const name = p.name || p.id;
    const isActive = p.id === active;
    const switchTo = async () => {
      let pin = "";
      if (p.hasPin) {
        const typed = await requestText({ title: `Switch to ${name}`, label: "Profile PIN", type: "password", confirmLabel: "Switch" });
        if (typed === null) return;
        pin = typed;
      }
      await change(page, async () => {
        const switched = await api.activateProfile(p.id, pin);
        // Home's cached shelves are the other profile's listening.
        setActiveProfile((switched && switched.activeProfile) || p.id);
        return switched;
      }, `Switched to ${name}`, (err) => toast(failureText(err, "Could not switch")));
    };
    const remove = async () => {
      const ok = await requestConfirm({ title: `Delete ${name}?`, message: "Its resume history will be removed.", confirmLabel: "Delete" });
      if (ok) await change(page, () => api.deleteProfile(p.id), "Profile deleted");
    };
    return el("div", { class: "settings-item settings-row", "data-profile-id": p.id }, [
      el("span", { class: "settings-item-name" }, name),
      p.hasPin ? el("span", { title: "PIN protected", role: "img", "aria-label": "PIN protected" }, "🔒") : null,
      isActive ? pill("active", "good") : null,
      isActive ? null : button("Switch to", switchTo),
      p.id === "default" ? null : button("Delete", remove),
    ]);
  });
  const nameInput = textInput("Profile name");
  const pinInput = secretInput("PIN (optional)");
  const create = button("Create", async () => {
    const name = nameInput.value.trim();
    if (!name) {
      toast("Name is required");
      return;
    }
    const pin = pinInput.value;
    pinInput.value = "";
    await change(page, () => api.createProfile({ name, pin }), "Profile created");
  }, true);
  return section(
    "Profiles",
    "Each household member gets independent resume / Continue state. The library is shared. An optional PIN is a soft switch lock, not a security boundary.",
    [
      ...rows,
      el("div", { class: "settings-grid" }, [field("New profile", nameInput), field("PIN (optional)", pinInput)]),
      el("div", { class: "settings-actions" }, [create]),
    ],
  );
}

// --- the page ---

// The reads of a page load, each settling on its own; a read of an
// optional service (OPTIONAL) runs only when the server offers it, and its
// section is left out otherwise.
const READS = {
  settings: () => api.settings(),
  smb: () => api.smbShares(),
  profiles: () => api.profiles(),
  plugins: () => api.plugins(),
  sharing: () => api.sharing(),
  importStatus: () => api.importStatus(),
  remoteAccess: () => api.remoteAccess(),
  audit: () => api.accessAudit(20),
  steamFriends: () => api.steamFriends(),
};
const OPTIONAL = { importStatus: "import" };
// The answer of a read the server does not offer.
const OFF = Symbol("not offered");

// Whether the server offers service; a failed question answers no.
const offered = (service) => (typeof api.offers === "function" ? api.offers(service).catch(() => false) : Promise.resolve(true));

async function loadAll() {
  const names = Object.keys(READS);
  const [settled, healthReport] = await Promise.all([
    Promise.allSettled(names.map(async (n) => (OPTIONAL[n] && !(await offered(OPTIONAL[n])) ? OFF : READS[n]()))),
    offered("healthReport"),
  ]);
  const out = { offers: { healthReport } };
  names.forEach((n, i) => {
    out[n] = settled[i].status === "fulfilled" ? { value: settled[i].value } : { error: settled[i].reason };
  });
  return out;
}


// A section that needs one answer, or its unavailable card.
const needs = (answer, title, build) =>
  answer.value === OFF ? null : answer.error ? unavailableCard(title, answer.error) : build(answer.value || {});

function buildPage(page, data) {
  const s = data.settings;
  const crumbs = page.ctx && typeof page.ctx.breadcrumbs === "function" ? page.ctx.breadcrumbs([["Settings"]]) : null;
  return el("div", { class: "settings-page" }, [
    crumbs,
    el("h1", { class: "page-title" }, "Settings"),
    serverConnectionSection(),
    needs(data.remoteAccess, "Remote access", (v) => remoteAccessSection(page, v, data.audit.error ? null : data.audit.value)),
    needs(s, "Library metadata", (v) => libraryMetadataSection(page, v)),
    needs(s, "Album and track versions", (v) => versionsSection(page, v)),
    needs(s, "Library scan", (v) => libraryScanSection(page, v)),
    controllerSection(page.ctx && page.ctx.controllerInput),
    data.offers.healthReport ? reliabilitySection() : null,
    supportBundleSection(),
    needs(data.plugins, "Plugins", (v) => pluginsSection(page, v)),
    needs(s, "Optional provider boosts", (v) => providersSection(page, v)),
    needs(data.smb, "Network shares (SMB)", (v) => smbSection(page, v)),
    needs(data.sharing, "Users & Sharing", (v) => sharingSection(page, v, data.steamFriends.error ? [] : data.steamFriends.value)),
    needs(data.importStatus, "Import from Plex or Roon", (v) => importSection(page, v)),
    needs(data.profiles, "Profiles", (v) => profilesSection(page, v)),
  ]);
}

// Renders the whole page into mount; resolves once it is drawn (or the
// mount has left the document). A reload after a change keeps the page
// shown until the new answers are in, so the view does not jump.
export function renderSettings(mount, ctx) {
  let loads = 0;
  const page = {
    ctx,
    async reload() {
      const mine = ++loads;
      const data = await loadAll();
      if (mine !== loads || !mount.isConnected) return;
      const next = buildPage(page, data);
      const content = mount.closest ? mount.closest("#content") : null;
      const offset = content ? content.scrollTop : 0;
      clear(mount);
      mount.appendChild(next);
      if (content && offset) content.scrollTop = offset;
    },
  };
  mount.appendChild(loading("Loading settings"));
  return page.reload();
}
