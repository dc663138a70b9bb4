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

// The extensions the active plug-ins registered, read by the shell, the
// transport and the mode views. Entity sections are {id, title,
// entityTypes, render}; an empty entityTypes means every type.
export const pluginRegistry = { visualizers: [], homeRails: [], entitySections: [], navItems: [] };

// Adds an entity-page section; a definition without an id or a render
// function is ignored.
export function registerEntitySection(def) {
  if (!def || !def.id || typeof def.render !== "function") return;
  pluginRegistry.entitySections.push({
    id: String(def.id),
    title: def.title === undefined || def.title === null ? String(def.id) : String(def.title),
    entityTypes: Array.isArray(def.entityTypes) ? def.entityTypes.map(String) : [],
    render: def.render,
  });
}
