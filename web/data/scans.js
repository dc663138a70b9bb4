// The phases of a library scan that end it, and whether a scan entry still
// runs: read by the activity panel and the library setup.

export const TERMINAL_PHASES = new Set(["done", "error", "canceled", "cancelled"]);

// A scan row whose scan still runs: it has a phase and it is not a final one.
export const scanActive = (entry) => !!entry && !!entry.phase && !TERMINAL_PHASES.has(String(entry.phase).toLowerCase());
