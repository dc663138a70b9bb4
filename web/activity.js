// The activity indicator and panel: what the server is doing in the
// background. Not built yet: nothing is polled and no row is shown.

export function startScanProgress() {}
export function nudgeScanProgress() {}
export function subscribeScanProgress(_fn) {
  return () => {};
}
export function setupScanSnapshot() {
  return { activeRows: [], entries: [], queue: null, error: null };
}
export function renderScanProgressRow(_row) {
  return null;
}
export function applyScanProgressFrame(_data) {}
export function applyQueueFrame(_data) {}
export function scanIndicatorButton() {
  return null;
}
export function openScanPanel() {}
