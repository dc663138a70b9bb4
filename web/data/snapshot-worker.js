// The snapshot's fetch and parse, off the page's thread. The page sends one
// message per request ({ id, url, init, retryMs, windowMs, chunk }); the
// worker fetches, waits out a warming server like the page's own requests
// do, parses the body and answers with messages of the same id:
//
//   { kind: "head", head }        the answer without its items
//   { kind: "items", items }      the next `chunk` items, in order
//   { kind: "end" }               all items sent
//   { kind: "value", value }      a JSON answer without an items list
//   { kind: "raw", status, statusText, headers, text }
//                                 any other answer, for the page to judge
//                                 (errors, 401, 204, not JSON)
//   { kind: "fail", message }     the fetch or the parse failed
//
// Each message is one task on the page, so no single task there has to
// take in the whole snapshot.

export const SNAPSHOT_CHUNK = 2000;

const RAW_HEADERS = ["Content-Type", "X-Orvane-Warming"];

// Fetches url, asking again every retryMs while the server answers 503 with
// "X-Orvane-Warming: 1" (it is still starting), for at most windowMs; the
// last answer is returned. The page's own requests use it too.
export async function fetchWaitingOutWarming(fetchImpl, url, init, { now, sleep, retryMs, windowMs }) {
  const started = now();
  for (;;) {
    const res = await fetchImpl(url, init);
    const warming =
      res.status === 503 && res.headers && res.headers.get("X-Orvane-Warming") === "1";
    if (!warming || now() - started >= windowMs) return res;
    await sleep(retryMs);
  }
}

export async function serveSnapshot(request, post, env = {}) {
  const fetchImpl = env.fetch || ((...args) => globalThis.fetch(...args));
  const now = env.now || (() => Date.now());
  const sleep = env.sleep || ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const { id, url, init, retryMs, windowMs } = request;
  const chunk = Number(request.chunk) > 0 ? Number(request.chunk) : SNAPSHOT_CHUNK;
  try {
    const res = await fetchWaitingOutWarming(fetchImpl, url, init, { now, sleep, retryMs, windowMs });
    const type = (res.headers && res.headers.get("Content-Type")) || "";
    const ok = res.status >= 200 && res.status <= 299 && res.status !== 204;
    if (!ok || !/application\/json/i.test(type) || /text\/html/i.test(type)) {
      const headers = {};
      for (const name of RAW_HEADERS) {
        const value = res.headers ? res.headers.get(name) : null;
        if (value !== null && value !== undefined) headers[name.toLowerCase()] = value;
      }
      const text = res.status === 204 ? "" : await res.text();
      post({ id, kind: "raw", status: res.status, statusText: res.statusText || "", headers, text });
      return;
    }
    const text = await res.text();
    const value = text.trim() ? JSON.parse(text) : null;
    if (!value || typeof value !== "object" || !Array.isArray(value.items)) {
      post({ id, kind: "value", value });
      return;
    }
    const { items, ...head } = value;
    post({ id, kind: "head", head });
    for (let i = 0; i < items.length; i += chunk) {
      post({ id, kind: "items", items: items.slice(i, i + chunk) });
    }
    post({ id, kind: "end" });
  } catch (err) {
    post({ id, kind: "fail", message: String((err && err.message) || err) });
  }
}

if (typeof WorkerGlobalScope !== "undefined" && globalThis instanceof WorkerGlobalScope) {
  globalThis.onmessage = (event) => {
    serveSnapshot(event.data, (message) => globalThis.postMessage(message));
  };
}
