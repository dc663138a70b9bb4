// Keeps the video track lists and subtitle timing stable when the server's
// output is a generated stream: such a stream may carry only the chosen
// audio stream and restarts the element's clock at zero after a resume or a
// seek, while the source file owns the stream inventory and the subtitles
// follow the absolute timeline.
//
// The player is read through `videoSession` (the video machine's current
// session, whose `plan.serverPlan` is the server's plan), `videoPlan` (the
// current video plan, with `serverPlan`), `state()` and `videoEl`.

function activeServerPlan(player) {
  if (!player) return null;
  const sessionPlan = player.videoSession && player.videoSession.plan;
  if (sessionPlan && sessionPlan.serverPlan) return sessionPlan.serverPlan;
  const videoPlan = player.videoPlan;
  if (videoPlan && videoPlan.serverPlan) return videoPlan.serverPlan;
  return null;
}

// The track info with the source file's audio streams as its audio list,
// when the plan lists more of them than the info does; else the info as it
// was. A generated output must never shrink the selectable list.
export function stableVideoTrackInfo(info, player) {
  const plan = activeServerPlan(player);
  const streams = plan && plan.source && Array.isArray(plan.source.streams) ? plan.source.streams : [];
  const audio = streams
    .filter((s) => s && s.type === "audio")
    .map((s, ordinal) => ({
      id: String(s.index),
      ordinal,
      index: s.index,
      codec: s.codec ?? "",
      language: s.language ?? "",
      title: s.title ?? "",
      channels: s.channels ?? 0,
      default: Boolean(s.default),
      source: "embedded",
    }));
  const own = info && Array.isArray(info.audio) ? info.audio.length : 0;
  if (audio.length <= own) return info;
  return { ...(info || {}), audio };
}

// The address of a subtitle track's text: its textUrl, else its url, else
// the fallback; "" when all are missing.
export function subtitleTrackURL(track, fallback) {
  const pick = [track && track.textUrl, track && track.url, fallback].find((v) => v !== undefined && v !== null && v !== "");
  return pick === undefined ? "" : String(pick);
}

// The subtitle clock in seconds: the player's absolute position, else the
// element's own time, less the offset; never below 0.
export function subtitlePlaybackTime(player, offset = 0) {
  let position = NaN;
  try {
    const state = player && typeof player.state === "function" ? player.state() : null;
    if (state && typeof state.position === "number") position = state.position;
  } catch {
    position = NaN;
  }
  if (!Number.isFinite(position)) {
    const el = player && player.videoEl;
    position = el && typeof el.currentTime === "number" ? el.currentTime : NaN;
  }
  if (!Number.isFinite(position)) position = 0;
  const shift = typeof offset === "number" && Number.isFinite(offset) ? offset : 0;
  return Math.max(0, position - shift);
}
