// The service worker: keeps the shell and the answers the shell needs to
// draw itself available while the server cannot be reached.
//
// Two caches: the shell files, and copies of a few API answers. The
// generation suffix evicts every older cache when a new worker activates.
// SHELL_ASSETS names every module the page can import, so that the shell
// starts offline; the build cuts it to the files the server carries.

const SHELL_CACHE = 'orvane-shell-v2';
const API_CACHE = 'orvane-api-v2';

const SHELL_ASSETS = [
  '/',
  '/index.html',
  '/styles.css',
  '/app.js',
  '/pages/activity/activity.js',
  '/data/api.js',
  '/data/home-cache.js',
  '/shell/auth.js',
  '/shell/chrome.js',
  '/data/store.js',
  '/data/scans.js',
  '/data/snapshot-worker.js',
  '/ui/favorites.js',
  '/player/progress.js',
  '/ui/playlists.js',
  '/ui/listenlater.js',
  '/ui/home.js',
  '/ui/daily-mixes.js',
  '/pages/home/home-page.js',
  '/pages/home/listening.js',
  '/pages/home/stations.js',
  '/pages/collections/collections.js',
  '/ui/nav.js',
  '/shell/search.js',
  '/shell/cmdk.js',
  '/shell/controls.js',
  '/shell/live.js',
  '/shell/navigation.js',
  '/shell/router.js',
  '/shell/shell-data.js',
  '/shell/shortcuts.js',
  '/shell/state.js',
  '/shell/tilt.js',
  '/ui/plugins.js',
  '/ui/ui.js',
  '/ui/item-detail.js',
  '/data/item-presentation.js',
  '/ui/entity-blocks.js',
  '/ui/mode-cards.js',
  '/ui/music-cards.js',
  '/ui/music-types.js',
  '/ui/type-grid.js',
  '/ui/trackrow.js',
  '/ui/virtual-grid.js',
  '/ui/library-focus.js',
  '/pages/ask/ask.js',
  '/pages/collections/discover.js',
  '/ui/agent-results.js',
  '/pages/settings/settings.js',
  '/pages/activity/maintenance.js',
  '/pages/library-setup/library-setup.js',
  '/pages/library-setup/storage-picker.js',
  '/player/player.js',
  '/player/player-levels.js',
  '/player/player-transitions.js',
  '/player/player-chip.js',
  '/player/player-lyrics.js',
  '/player/playback-settings.js',
  '/player/transport.js',
  '/player/video-stage.js',
  '/player/visualizer.js',
  '/player/playback-fsm.js',
  '/player/video-fsm.js',
  '/player/player-video.js',
  '/player/playback-profile.js',
  '/player/playback-primitives.js',
  '/player/video-track-inventory.js',
  '/player/video-prefs.js',
  '/player/subtitles.js',
  '/player/video-session.js',
  '/pages/music/music.js',
  '/pages/music/music-pages.js',
  '/pages/generic/generic.js',
  '/pages/generic/video-pages.js',
  '/controller/focus.js',
  '/controller/geometry.js',
  '/controller/hints.js',
  '/controller/input.js',
  '/controller/menu.js',
  '/controller/osk.js',
  '/ui/prompt.js',
  '/controller/shell.js',
  '/vendor/chip-pcm-worklet.js',
  '/vendor/glyphs.woff2',
  '/vendor/hls.min.js',
  '/vendor/hls.worker.js',
  '/vendor/libgme.js',
  '/vendor/libgme.wasm',
  '/vendor/libopenmpt.js',
  '/vendor/libopenmpt.worklet.js',
  '/vendor/licenses/chiptune3.txt',
  '/vendor/licenses/hls.js.txt',
  '/vendor/licenses/libopenmpt.txt',
  '/vendor/licenses/noto-emoji.txt',
  '/vendor/licenses/noto-sans-symbols-2.txt',
  '/vendor/libvgm.js',
  '/vendor/libvgm.wasm',
  '/manifest.webmanifest',
  '/icons/orvane-icon.svg',
  '/icons/orvane-icon-192.png',
  '/icons/orvane-icon-512.png',
  '/icons/orvane-maskable-512.png',
];

// The only API answers kept for offline use: what the shell and the
// catalogue pages read. Everything else (sessions, owner administration,
// scans, queues, the snapshot, playback) always goes to the network.
const CACHED_API = [
  /^\/api\/modes$/,
  /^\/api\/mode\/[^/]+\/nav$/,
  /^\/api\/libraries$/,
  /^\/api\/collections(\/[^/]+)?$/,
  /^\/api\/home(\/[^/]+)?$/,
  /^\/api\/entities(\/.*)?$/,
];

const MEDIA_PREFIXES = ['/stream/', '/playback/', '/subtitles/'];

function shellPaths() {
  return new Set(SHELL_ASSETS.map((asset) => new URL(asset, self.location.origin).pathname));
}

function isCachedAPI(path) {
  return CACHED_API.some((pattern) => pattern.test(path));
}

function isMedia(request, url) {
  if (request.headers.has('range')) return true;
  if (request.destination === 'audio' || request.destination === 'video') return true;
  return MEDIA_PREFIXES.some((prefix) => url.pathname.startsWith(prefix));
}

function storable(response) {
  if (response.status < 200 || response.status > 299) return false;
  const control = response.headers.get('cache-control') || '';
  return !/(^|[^a-z0-9-])no-store([^a-z0-9-]|$)/i.test(control);
}

// Network first: a good answer is copied into the cache before the page
// reads it; the network's answer is returned whatever its status; only a
// failed fetch falls back to the cache.
async function networkFirst(event, cacheName, fallbackToPage) {
  const request = event.request;
  let response;
  try {
    response = await fetch(request);
  } catch (err) {
    const cache = await caches.open(cacheName);
    const hit = await cache.match(request);
    if (hit) return hit;
    if (fallbackToPage) {
      const page = await cache.match('/index.html');
      if (page) return page;
    }
    throw err;
  }
  if (storable(response)) {
    const copy = response.clone();
    event.waitUntil(
      caches
        .open(cacheName)
        .then((cache) => cache.put(request, copy))
        .catch(() => {}),
    );
  } else if (response.status === 401 && cacheName === API_CACHE) {
    // A lost session: what was kept belongs to the caller that had it.
    event.waitUntil(caches.delete(API_CACHE).catch(() => {}));
  }
  return response;
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(SHELL_CACHE)
      .then((cache) => cache.addAll(SHELL_ASSETS))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names
            .filter((name) => name !== SHELL_CACHE && name !== API_CACHE)
            .map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (isMedia(request, url)) return;
  if (url.pathname === '/api' || url.pathname.startsWith('/api/')) {
    if (!isCachedAPI(url.pathname)) return;
    event.respondWith(networkFirst(event, API_CACHE, false));
    return;
  }
  const navigation = request.mode === 'navigate';
  if (navigation || shellPaths().has(url.pathname)) {
    event.respondWith(networkFirst(event, SHELL_CACHE, navigation));
  }
});
