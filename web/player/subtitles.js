// WebVTT subtitles: parsing into timed cues of plain text and picking the
// text that is active at a time. Cue markup is removed, never interpreted:
// the overlay sets the result as text.

const SKIPPED_BLOCK = /^(NOTE|STYLE|REGION)( |$)/;
const AUTO_SYNC_SECONDS = 0.18;

const ENTITIES = { "&nbsp;": "\u00a0", "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": "\"", "&#39;": "'", "&apos;": "'" };

// Seconds of a cue time ("mm:ss.fff" or "hh:mm:ss.fff", "," accepted
// before the fraction); NaN when it is not one.
export function parseCueTime(value) {
  const parts = String(value ?? "").trim().replace(",", ".").split(":");
  if (parts.length < 2 || parts.length > 3) return NaN;
  if (!parts.every((p) => /^\d+(\.\d+)?$/.test(p))) return NaN;
  const nums = parts.map(Number);
  const [h, m, s] = nums.length === 3 ? nums : [0, ...nums];
  if (!Number.isInteger(h) || !Number.isInteger(m) || m > 59 || s >= 60) return NaN;
  return h * 3600 + m * 60 + s;
}

// The cue body without tags in angle brackets and "{\...}" override
// blocks, with the common entities decoded.
export function cleanCueText(body) {
  return String(body ?? "")
    .replace(/<[^>]*>/g, "")
    .replace(/\{\\[^}]*\}/g, "")
    .replace(/&(nbsp|amp|lt|gt|quot|apos|#39);/g, (m) => ENTITIES[m])
    .trim();
}

// The cues of a WebVTT text: `start`, `end` (seconds) and `text`, in the
// order of the file.
export function parseVTT(source) {
  const lines = String(source ?? "").replace(/\r/g, "").split("\n");
  const cues = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i].trim();
    if (line === "" || /^WEBVTT( |\t|$)/.test(line)) {
      i += 1;
      continue;
    }
    if (SKIPPED_BLOCK.test(line)) {
      while (i < lines.length && lines[i].trim() !== "") i += 1;
      continue;
    }
    let timing = line;
    if (!timing.includes("-->")) {
      i += 1;
      timing = i < lines.length ? lines[i].trim() : "";
      if (!timing.includes("-->")) continue;
    }
    const [left, right] = timing.split("-->");
    const start = parseCueTime(left.trim().split(/\s+/)[0]);
    const end = parseCueTime(right.trim().split(/\s+/)[0]);
    i += 1;
    const body = [];
    while (i < lines.length && lines[i].trim() !== "") {
      body.push(lines[i]);
      i += 1;
    }
    const text = body.map(cleanCueText).filter((t) => t !== "").join("\n");
    if (Number.isFinite(start) && Number.isFinite(end) && end > start && text) cues.push({ start, end, text });
  }
  return cues;
}

function textAt(cues, time) {
  return cues.filter((c) => c.start <= time && time < c.end).map((c) => c.text).join("\n");
}

// The text of every cue active at the time, joined by line breaks; with
// auto sync, a moment later and then earlier are tried when none is.
export function activeCueText(cues, time, autoSync = false) {
  const list = Array.isArray(cues) ? cues : [];
  if (!Number.isFinite(time)) return "";
  const now = textAt(list, time);
  if (now || !autoSync) return now;
  return textAt(list, time + AUTO_SYNC_SECONDS) || textAt(list, time - AUTO_SYNC_SECONDS);
}
