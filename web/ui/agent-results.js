// The entities of an agent answer (the Ask request and the semantic
// search): each result's entity with the result's audio features merged
// into a copy of its attributes and the result's basis and explanation
// kept beside it. Shared by the Ask and Discover pages.

const isObject = (v) => !!v && typeof v === "object" && !Array.isArray(v);

const present = (v) => v !== undefined && v !== null && v !== "";

// The answer's results as entities, in order; results without an id and
// repeated ids are left out.
export function agentResultEntities(answer) {
  const results = isObject(answer) && Array.isArray(answer.results) ? answer.results : [];
  const seen = new Set();
  const out = [];
  for (const r of results) {
    if (!isObject(r)) continue;
    const base = isObject(r.entity) ? r.entity : isObject(r.Entity) ? r.Entity : r;
    if (!present(base.id)) continue;
    const id = String(base.id);
    if (seen.has(id)) continue;
    seen.add(id);
    const attrs = { ...(isObject(base.attrs) ? base.attrs : {}) };
    if (isObject(r.features)) {
      attrs.audioFeatures = { ...(isObject(attrs.audioFeatures) ? attrs.audioFeatures : {}), ...r.features };
    }
    out.push({
      ...base,
      attrs,
      agentResult: { basis: r.basis ?? r.Basis, explanation: r.explanation ?? r.Explanation },
    });
  }
  return out;
}

// An answer's basis as words ("metadata_order" reads "metadata order"), or
// "" when it has none.
export function basisText(answer) {
  const basis = isObject(answer) && present(answer.basis) ? String(answer.basis) : "";
  return basis.replace(/_/g, " ");
}

// How long a page waits for the entity store before it paints an answer
// with what the store holds by then.
export const STORE_WAIT_MS = 12000;

// The entities with the store's word on whether each has a picture, once
// the store has loaded (or the wait is over): an answer's entities do not
// say, and a card asks for no picture the store knows is missing. The
// loaded store holds the picture flag of every entity it indexes; one it
// does not hold (a genre, a format) has no picture of its own to ask for.
export async function withStorePictureFlags(entities, store) {
  if (!store || typeof store.get !== "function") return entities;
  let loaded = false;
  if (typeof store.ready === "function") {
    try {
      loaded = (await store.ready({ timeout: STORE_WAIT_MS })) === true;
    } catch {
      /* painted with what the store holds */
    }
  }
  return entities.map((e) => {
    if (typeof e.hasArt === "boolean") return e;
    const known = store.get(e.id);
    if (known && typeof known.hasArt === "boolean") return { ...e, hasArt: known.hasArt };
    return loaded && !known ? { ...e, hasArt: false } : e;
  });
}
