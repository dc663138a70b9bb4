// Loader of the tracker decoder (libopenmpt built for WebAssembly, served
// beside this script as libopenmpt.worklet.js). A classic script: it defines
// the factory createLibOpenMPT (and createLibOpenMpt), which takes the usual
// module options (locateFile and the like) and answers the ready module.
(function () {
  const base = (document.currentScript && document.currentScript.src) || location.href;
  const engine = new URL("libopenmpt.worklet.js", base).href;
  const factory = async function (options) {
    const loaded = await import(engine);
    return loaded.default(options || {});
  };
  if (typeof globalThis.createLibOpenMPT !== "function") globalThis.createLibOpenMPT = factory;
  if (typeof globalThis.createLibOpenMpt !== "function") globalThis.createLibOpenMpt = factory;
})();
