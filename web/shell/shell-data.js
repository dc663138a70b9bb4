// The shell's lists (modes, libraries, playlists): their copies in
// storage, the retry delays of their reading and the storage banner's text.

export const RETRY_DELAYS = [1200, 2500, 5000, 10000, 15000];

export const retryDelay = (attempt) => RETRY_DELAYS[Math.min(Math.max(0, attempt), RETRY_DELAYS.length - 1)];

export function isTransientError(err) {
  if (!err) return false;
  const status = err.status;
  if (typeof status === "number") return status === 408 || status === 429 || status >= 500;
  return err.name === "TypeError" && /fetch|network|load/i.test(String(err.message || ""));
}

export function readCachedList(storage, key) {
  try {
    const value = JSON.parse(storage.getItem(key));
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

export function storageBannerText(unreachable) {
  if (unreachable.length === 1) {
    return `Can't reach ${unreachable[0].name || "library"} storage — is the folder/share available?`;
  }
  return `Can't reach ${unreachable.length} libraries' storage — are the folders/shares available? ${unreachable
    .map((l) => l.name || "Library")
    .join(", ")}`;
}
