// Playlist picker and creation. Not built yet: the flows do nothing.

export function addToPlaylistFlow(_entityId, _title) {
  return Promise.resolve(null);
}

export function createPlaylistFlow() {
  return Promise.resolve(null);
}

export function removeFromPlaylist(_playlistId, _entityId, _title) {
  return Promise.resolve(null);
}
