// The focused pages of albums, artists, composers and tracks. This minimal
// form paints the header, the album's track rows and the shared blocks;
// the full pages replace it.

import { focusedAlbumHeader, focusedArtistHeader, focusedDetailHeader } from "../item-detail.js";
import { anchorRowAt, trackRow } from "../trackrow.js";
import { el } from "../ui.js";

const queryValue = (query, key) =>
  query && typeof query.get === "function" ? query.get(key) : query && typeof query === "object" ? query[key] : null;

export function renderFocusedPage(mount, ctx, input) {
  const { detail, entity, actionBar, tracks = [], avatarIndex = 0, backdropIndex = -1 } = input || {};
  const artworkIndex = avatarIndex >= 0 ? avatarIndex : 0;
  let built;
  if (entity.type === "music.album") {
    built = focusedAlbumHeader({ data: detail, entity, actions: actionBar, tracks, artworkIndex });
  } else if (entity.type === "music.artist") {
    built = focusedArtistHeader({ data: detail, entity, actions: actionBar, artworkIndex, backdropIndex });
  } else {
    built = focusedDetailHeader({
      data: detail,
      entity,
      actions: actionBar,
      artworkIndex,
      backdropIndex,
      shape: entity.type === "music.composer" ? "person" : "square",
    });
  }
  const page = el("div", { class: "entity-page focused-page", "data-item-type": entity.type }, built.header);
  mount.appendChild(page);
  if (entity.type !== "music.album") return;
  const albumArtist = (entity.attrs && (entity.attrs.albumArtist || entity.attrs.artist)) || "";
  const rows = tracks.map((t, i) => trackRow(t, { ctx, queueEntities: tracks, index: i, albumArtist }));
  page.appendChild(el("section", { class: "album-tracks" }, rows));
  const focus = queryValue(input.query, "track");
  const row = focus ? rows.find((r) => r.getAttribute("data-track") === focus) : null;
  if (row) {
    row.classList.add("focused");
    const raw = queryValue(input.query, "y");
    const y = raw === null || raw === undefined || raw === "" ? NaN : Number(raw);
    anchorRowAt(row, Number.isFinite(y) ? y : undefined);
  }
}
