// Client plug-ins. Not built yet: none are loaded and none add anything.

export function loadActivePlugins() {
  return Promise.resolve([]);
}

export function pluginNavItems() {
  return [];
}
