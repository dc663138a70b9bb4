// Favourites: the heart button and favourite toggles. Not built yet: the
// button is left out of rows and cards, and the toggles change nothing.

export function favoriteButton(_entityId, _initiallyFavorite = false) {
  return null;
}

export function setFavorite(_entityId, _on, _opts) {
  return Promise.resolve(null);
}

export function toggleFavorite(_entityId, _opts) {
  return Promise.resolve(null);
}

export function resetFavoritesCache() {}
