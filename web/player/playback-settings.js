// The playback settings dialog behind the transport's gear. For audio:
// appearance, loudness levelling, prebuffer depth, transitions and the
// equalizer, each row writing the player's preferences; for a video:
// quality, speed, audio stream, output device, subtitles and auto play,
// through the transport's video session. Changes made here do not rebuild
// the control under the pointer while they are applied.

import { clear, el } from "../ui/ui.js";
import { eqBandSubtitle, eqPresetOptions, formatEQFrequency } from "./player-levels.js";
import { formatTransitionSeconds } from "./player-transitions.js";
import {
  QUALITY_OPTIONS, SPEED_OPTIONS, SUBTITLE_COLORS, THEME_OPTIONS, audioTrackLabel, audioTrackValue, readTheme, storeTheme,
  subtitleTrackLabel, subtitleTrackValue,
} from "./video-prefs.js";

const PLAYER_EVENTS = ["loudnesschange", "dspchange", "transitionprefschange"];

const oneDecimal = (v) => (Math.round((Number(v) || 0) * 10) / 10).toFixed(1);

// "+1.0 dB", "0.0 dB", "-2.5 dB".
export function formatSignedDb(value) {
  const text = oneDecimal(value);
  return (Number(text) > 0 ? "+" : "") + text + " dB";
}

export function formatDb(value) {
  return oneDecimal(value) + " dB";
}

export function formatPrebuffer(n) {
  const count = Math.round(Number(n) || 0);
  if (count <= 0) return "Off";
  return count + (count === 1 ? " track" : " tracks");
}

// The levelling status line under the loudness rows.
export function levelingNote(state) {
  const s = state || {};
  if (!s.enabled) return "Leveling is off.";
  if (!s.available || typeof s.loudnessLUFS !== "number") return "No loudness analysis for the current track.";
  const parts = ["Current " + oneDecimal(s.loudnessLUFS) + " LUFS", "gain " + formatSignedDb(s.gainDb)];
  if (typeof s.truePeakDb === "number") parts.push("true peak " + formatSignedDb(s.truePeakDb));
  if (s.limited) parts.push("limited for headroom");
  return parts.join(" · ");
}

// "+1.0s", "0.0s", "-0.5s".
export function formatSubtitleOffset(value) {
  const text = oneDecimal(value);
  return (Number(text) > 0 ? "+" : "") + text + "s";
}

const percent = (v) => Math.round(Number(v) || 0) + "%";

// The label of an audio output: its own, else "Output <n>".
export function outputLabel(device, n) {
  const label = String((device && device.label) || "").trim();
  return label || "Output " + n;
}

function row(label, sub, control, display) {
  if (control && !control.getAttribute("aria-label")) control.setAttribute("aria-label", label);
  return el("li", { class: "ps-row" }, [
    el("div", { class: "ps-label" }, [el("span", { class: "ps-name" }, label), sub ? el("span", { class: "ps-sub muted" }, sub) : null]),
    el("div", { class: "ps-control" }, [control, display || null]),
  ]);
}

function heading(text) {
  return el("li", { class: "ps-section" }, el("h3", {}, text));
}

// Opens the dialog. `opts`: document, player, storage, window (for storage
// events), getPrebuffer()/setPrebuffer(n), video (the video session: its
// rows are shown while it has a video), returnFocus (the element to focus
// on close when the focused one is gone), onClose. Answers
// { node, render, close }.
export function openPlaybackSettings(opts) {
  const doc = opts.document;
  const player = opts.player;
  const storage = opts.storage;
  const win = opts.window || null;
  const back = (doc && doc.activeElement) || null;
  let applying = false;
  let closed = false;
  let outputs = [];
  const session = opts.video || null;
  const showsVideo = () => !!session && session.isVideo();

  const list = el("ul", { class: "ps-list", "aria-label": "Playback preferences" });
  const closeButton = el("button", { type: "button", class: "ps-close", "aria-label": "Close settings", onclick: () => close() }, "×");
  const dialog = el("div", { class: "playback-settings-panel", role: "dialog", "aria-modal": "true", "aria-labelledby": "playback-settings-title" }, [
    el("div", { class: "ps-head" }, [el("h2", { id: "playback-settings-title" }, "Settings"), closeButton]),
    list,
  ]);
  const node = el("div", { class: "playback-settings-overlay", id: "playback-settings" }, dialog);
  node.onclick = (ev) => {
    if (ev && ev.target === node) close();
  };
  // Escape closes also when a re-render took the focus off a control.
  const onKey = (ev) => {
    if (ev && ev.key === "Escape") {
      if (typeof ev.preventDefault === "function") ev.preventDefault();
      close();
    }
  };
  node.onkeydown = onKey;

  // Runs a change with the player's change events muted for this dialog,
  // then re-renders unless asked not to.
  const apply = (fn, rerender = true) => {
    applying = true;
    try {
      fn();
    } finally {
      applying = false;
    }
    if (rerender) render();
  };

  const toggle = (on, onFlip) => el("button", {
    type: "button", class: "ps-toggle", role: "switch", "aria-checked": on ? "true" : "false",
    onclick: () => apply(() => onFlip(!on)),
  }, on ? "On" : "Off");

  const select = (options, value, onPick, disabled) => {
    const control = el("select", { class: "ps-select", disabled: !!disabled, onchange: (ev) => apply(() => onPick(ev.target.value)) },
      options.map(([v, label]) => el("option", { value: v, selected: v === value }, label)));
    control.value = value;
    return control;
  };

  // A slider whose display follows it while it moves; `onSlide` applies
  // without a re-render, `onRelease` (default `onSlide`) once more with one.
  const range = (min, max, step, value, format, onSlide, { disabled = false, onRelease = onSlide } = {}) => {
    const display = el("output", { class: "ps-value" }, format(value));
    const input = el("input", {
      type: "range", min, max, step, value, disabled: !!disabled,
      oninput: (ev) => {
        const v = Number(ev.target.value);
        display.textContent = format(v);
        apply(() => onSlide(v), false);
      },
      onchange: (ev) => apply(() => onRelease(Number(ev.target.value))),
    });
    return [input, display];
  };

  function audioRows() {
    const loud = player.getLoudnessPrefs();
    const dsp = player.getDSPPrefs();
    const trans = player.getTransitionPrefs();
    const eqOff = !dsp.eq.enabled;
    const rows = [
      heading("Appearance"),
      row("THEME", "Dark appearance", select(THEME_OPTIONS, readTheme(storage), (v) => storeTheme(doc, storage, v))),
      heading("Playback"),
      row("LOUDNESS LEVELING", "", toggle(loud.enabled, (on) => player.setLoudnessPrefs({ enabled: on }))),
      row("LEVELING MODE", "", select([["track", "Track"], ["album", "Album"]], loud.mode, (v) => player.setLoudnessPrefs({ mode: v }), !loud.enabled)),
      row("TARGET LUFS", "", ...range(-24, -10, 1, loud.targetLUFS, (v) => Math.round(v) + " LUFS", (v) => player.setLoudnessPrefs({ targetLUFS: v }))),
      row("PREAMP", "", ...range(-6, 6, 0.5, loud.preampDb, formatSignedDb, (v) => player.setLoudnessPrefs({ preampDb: v }))),
      row("TRUE-PEAK HEADROOM", "", ...range(0, 6, 0.5, loud.headroomDb, formatDb, (v) => player.setLoudnessPrefs({ headroomDb: v }))),
      el("li", { class: "ps-note muted" }, levelingNote(player.loudnessState())),
      row("PREBUFFER DEPTH", "Upcoming audio tracks", ...range(0, 12, 1, opts.getPrebuffer(), formatPrebuffer, (v) => opts.setPrebuffer(v))),
      heading("Transitions"),
      row("GAPLESS", "", toggle(trans.gapless, (on) => player.setTransitionPrefs({ gapless: on }))),
      row("CROSSFADE", "", ...range(0, 12, 0.5, trans.crossfadeSeconds, formatTransitionSeconds,
        (v) => player.setTransitionPrefs({ crossfadeSeconds: v }))),
      row("CROSSFADE MODE", "", select([["fixed", "Fixed"], ["smart", "Smart"]], trans.crossfadeMode,
        (v) => player.setTransitionPrefs({ crossfadeMode: v }), !(trans.crossfadeSeconds > 0))),
      heading("Equalizer"),
      row("EQ", "", toggle(dsp.eq.enabled, (on) => player.setDSPPrefs({ eq: { enabled: on } }))),
      row("NIGHT MODE", "", toggle(dsp.nightMode, (on) => player.setDSPPrefs({ nightMode: on }))),
      row("EQ PRESET", "", select(eqPresetOptions.map((o) => [o.key, o.label]), dsp.eq.preset, (v) => {
        if (v === "custom") player.setDSPPrefs({ eq: { preset: "custom" } });
        else player.applyEQPreset(v);
      }, eqOff)),
      row("EQ PREAMP", "", ...range(-12, 12, 0.5, dsp.eq.preampDb, formatSignedDb,
        (v) => player.setDSPPrefs({ eq: { preampDb: v, preset: "custom" } }), { disabled: eqOff })),
      ...dsp.eq.bands.map((band, i) => row(formatEQFrequency(band.freq), eqBandSubtitle(band),
        ...range(-12, 12, 0.5, band.gainDb, formatSignedDb, (v) => player.setEQBandGain(i, v), { disabled: eqOff }))),
    ];
    return rows;
  }

  // An operation that ends later: the dialog re-renders once it has.
  const later = (promise) => {
    Promise.resolve(promise).catch(() => {}).finally(() => render());
  };

  function videoRows() {
    const prefs = session.prefs;
    const tracks = session.tracks;
    const audio = session.audioTracks();
    const subs = session.subtitleTracks();
    const loading = !!tracks.loading || !tracks.loaded;
    const audioOptions = audio.length
      ? audio.map((t) => [audioTrackValue(t), audioTrackLabel(t)])
      : [["", loading ? "Loading streams..." : "No audio stream"]];
    const outputOptions = [["", "Auto"], ...outputs.map((d, i) => [String(d.deviceId || ""), outputLabel(d, i + 1)])];
    const rows = [
      heading("Playback"),
      row("QUALITY", "", select(QUALITY_OPTIONS, prefs.quality, (v) => later(session.chooseQuality(v)))),
      row("PLAYBACK SPEED", "", select(SPEED_OPTIONS, String(prefs.playbackRate), (v) => session.setPref("playbackRate", Number(v)))),
      row("AUDIO STREAM", "", select(audioOptions, audio.length ? session.selectedAudio() : "", (v) => later(session.chooseAudio(v)),
        loading || !audio.length)),
    ];
    if (tracks.error) rows.push(el("li", { class: "ps-note muted" }, tracks.error));
    rows.push(
      row("AUDIO DEVICE", "", select(outputOptions, prefs.sinkId, (v) => later(session.chooseSink(v)), !session.canChooseOutput())),
      row("SUBTITLES", "", select([["off", "Off"], ...subs.map((t) => [subtitleTrackValue(t), subtitleTrackLabel(t)])], prefs.subtitles,
        (v) => later(session.chooseSubtitles(v)), loading || !subs.length)),
      row("SUBTITLE COLOR", "", select(SUBTITLE_COLORS, prefs.subtitleColor, (v) => session.setPref("subtitleColor", v))),
      row("SUBTITLE POSITION", "", ...range(52, 92, 2, prefs.subtitlePosition, percent, (v) => session.setPref("subtitlePosition", v))),
      row("SUBTITLE SIZE", "", ...range(75, 160, 5, prefs.subtitleSize, percent, (v) => session.setPref("subtitleSize", v))),
      row("SUBTITLE OFFSET", "", ...range(-5, 5, 0.1, prefs.subtitleOffset, formatSubtitleOffset,
        (v) => session.setPref("subtitleOffset", Math.round(v * 10) / 10))),
      row("AUTO SYNC SUBTITLES", "", toggle(prefs.autoSyncSubtitles, (on) => session.setPref("autoSyncSubtitles", on))),
      row("AUTO PLAY", "", toggle(prefs.autoPlay, (on) => session.setPref("autoPlay", on))),
    );
    return rows;
  }

  // Rebuilds the rows; the focus stays on the row that had it.
  function render() {
    if (closed) return;
    const focused = doc.activeElement;
    const rows = () => Array.from(list.children);
    const at = focused && list.contains(focused) ? rows().findIndex((r) => r.contains(focused)) : -1;
    clear(list);
    for (const r of showsVideo() ? videoRows() : audioRows()) list.appendChild(r);
    const box = at >= 0 && rows()[at] ? rows()[at].querySelector(".ps-control") : null;
    const again = box ? box.children[0] : null;
    if (again && typeof again.focus === "function") again.focus();
  }

  const onPlayerChange = () => {
    if (!applying) render();
  };
  const onStorage = () => render();
  for (const type of PLAYER_EVENTS) player.addEventListener(type, onPlayerChange);
  if (win && typeof win.addEventListener === "function") win.addEventListener("storage", onStorage);
  if (typeof doc.addEventListener === "function") doc.addEventListener("keydown", onKey);

  function close() {
    if (closed) return;
    closed = true;
    for (const type of PLAYER_EVENTS) player.removeEventListener(type, onPlayerChange);
    if (win && typeof win.removeEventListener === "function") win.removeEventListener("storage", onStorage);
    if (typeof doc.removeEventListener === "function") doc.removeEventListener("keydown", onKey);
    node.remove();
    const target = back && back.isConnected !== false && back !== doc.body ? back : opts.returnFocus;
    if (target && typeof target.focus === "function") target.focus();
    if (typeof opts.onClose === "function") opts.onClose();
  }

  render();
  doc.body.appendChild(node);
  closeButton.focus();
  if (showsVideo()) {
    session.loadTracks().then(() => {
      render();
      session.ensureSubtitles();
    });
    session.outputDevices().then((found) => {
      outputs = found;
      render();
    });
  }
  return { node, render, close };
}
