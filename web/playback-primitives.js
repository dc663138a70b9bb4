// Value helpers shared by the audio and the video playback machines and the
// engines that drive them: token comparison, play-rejection classes, the
// reachability answer for an HTTP status, and the redaction that keeps the
// access token out of anything reported or logged.

// True only when both tokens are present and name the same session and
// attempt. Tokens cross asynchronous and element-event boundaries, so they
// are compared by value, never by identity.
export function samePlaybackToken(a, b) {
  if (!a || !b) return false;
  return a.sessionId === b.sessionId && a.attemptId === b.attemptId;
}

// The class of the error a media element's play request was rejected with:
// "blocked" (autoplay policy), "aborted" (a newer load replaced it),
// "unsupported" (no playable source) or "unknown" (anything else, also no
// error at all).
export function classifyPlayRejection(err) {
  const name = err && typeof err === "object" ? err.name : undefined;
  if (name === "NotAllowedError") return "blocked";
  if (name === "AbortError") return "aborted";
  if (name === "NotSupportedError") return "unsupported";
  return "unknown";
}

// The reachability answer ("ok", "transient", "unreachable") for the HTTP
// status of a probe request. 500, 502, 503 and 504 are passing trouble: a
// restarting server answers 503 (with X-Orvane-Warming) until it is ready.
// Every other failure status means the stream will not come back by waiting.
export function probeAnswerForStatus(status) {
  const code = Number(status);
  if (code >= 200 && code < 400) return "ok";
  if (code === 500 || code === 502 || code === 503 || code === 504) return "transient";
  return "unreachable";
}

// The text with every access_token query member removed from the addresses
// in it, so failure reports, error details and logs never carry a bearer
// token. Other members and the rest of the text stay as they were.
export function redactAccessToken(text) {
  if (text === undefined || text === null) return text;
  return String(text).replace(
    /([?&#])access_token=[^&#\s"'<>:;,()]*(&?)/gi,
    (_m, sep, amp) => (amp ? sep : ""),
  );
}
