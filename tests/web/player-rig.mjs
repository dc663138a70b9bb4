// Shared by the player's browser test and the playback benchmark: the
// chromium flags that run the media and audio clocks without a sound
// device, and a page script that records what the player schedules.

export const AUDIO_FLAGS = ["--autoplay-policy=no-user-gesture-required", "--disable-audio-output"];

// Records every played media element, every buffer source start (with the
// playing element's clock at that moment), every gain automation call and
// every node connection.
export const RECORDER = () => {
  window.__played = [];
  window.__starts = [];
  window.__params = [];
  window.__links = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    if (!window.__played.includes(this)) window.__played.push(this);
    return play.apply(this, args);
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, offset, duration) {
    const el = window.__played.find((e) => !e.paused);
    window.__starts.push({ when, offset, duration, now: this.context.currentTime, el: el ? { t: el.currentTime, d: el.duration } : null });
    return start.call(this, when, offset, duration);
  };
  for (const m of ["setValueAtTime", "linearRampToValueAtTime", "setTargetAtTime", "cancelScheduledValues"]) {
    const orig = AudioParam.prototype[m];
    AudioParam.prototype[m] = function (...args) {
      window.__params.push({ param: this, call: [m, ...args] });
      return orig.apply(this, args);
    };
  }
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (dest, ...rest) {
    window.__links.push([this.constructor.name, dest && dest.constructor ? dest.constructor.name : "?"]);
    return connect.call(this, dest, ...rest);
  };
  window.__rec = {
    reset() {
      window.__starts.length = 0;
      window.__params.length = 0;
      window.__links.length = 0;
    },
    // The automation calls per parameter, in order.
    byParam() {
      const m = new Map();
      for (const { param, call } of window.__params) {
        if (!m.has(param)) m.set(param, []);
        m.get(param).push(call);
      }
      return [...m.values()];
    },
  };
};

