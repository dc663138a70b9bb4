// Client plug-ins. Not built yet: none are loaded and none add anything.

export function loadActivePlugins() {
  return Promise.resolve([]);
}

export function pluginNavItems() {
  return [];
}

// The visualizers the active plug-ins contribute: entries with `id`, `name`
// and `draw`. None while no plug-in is loaded.
export function pluginVisualizers() {
  return [];
}
