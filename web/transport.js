// The transport bar, queue and radio. Not built yet: a transport that
// plays nothing, so views can already hand it tracks.

export function createTransport(_opts = {}) {
  const nothing = () => {};
  return {
    playTrack: nothing,
    playQueue: nothing,
    addToQueue: nothing,
    addNext: nothing,
    startRadio: nothing,
    togglePlayPause: nothing,
    next: nothing,
    previous: nothing,
    stop: nothing,
    flush: nothing,
  };
}
