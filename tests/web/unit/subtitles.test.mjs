// WebVTT parsing into plain-text cues and the text active at a time.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { activeCueText, cleanCueText, parseCueTime, parseVTT } from "../../../web/player/subtitles.js";

describe("WebVTT", () => {
  it("reads cue times with and without hours", () => {
    const cases = [
      ["00:01.000", 1],
      ["01:00:01,500", 3601.5],
      ["01:00:03.000", 3603],
      ["12:34.5", 754.5],
      ["1:02:03.250", 3723.25],
      ["", NaN],
      ["01", NaN],
      ["1:2:3:4", NaN],
      ["00:61.000", NaN],
      ["00:aa.000", NaN],
      ["-00:01.000", NaN],
    ];
    for (const [value, want] of cases) assert.deepEqual(parseCueTime(value), want, value);
  });

  it("parses a file with cue ids, NOTE, STYLE and REGION blocks, CRLF and settings", () => {
    const file = [
      "WEBVTT - a title",
      "",
      "NOTE a comment",
      "00:00:09.000 --> 00:00:10.000 hidden inside the note",
      "",
      "STYLE",
      "::cue { color: red }",
      "",
      "REGION",
      "id:fred width:40%",
      "",
      "intro",
      "00:01.000 --> 00:02.000 align:start position:10%",
      "<i>Hello</i> &amp; <c.loud>welcome</c>",
      "",
      "00:03.000 --> 00:04.000",
      "first line",
      "<b>second</b> line",
      "",
      "7",
      "01:00:01,500 --> 01:00:03,000",
      "{\\an8}Late &lt;tag&gt; &quot;quoted&quot; it&#39;s&nbsp;here",
      "",
    ].join("\r\n");
    assert.deepEqual(parseVTT(file), [
      { start: 1, end: 2, text: "Hello & welcome" },
      { start: 3, end: 4, text: "first line\nsecond line" },
      { start: 3601.5, end: 3603, text: "Late <tag> \"quoted\" it's\u00a0here" },
    ]);
  });

  it("drops cues with bad times, an end not after the start, or no text left after cleaning", () => {
    const cases = [
      ["end before start", "WEBVTT\n\n00:05.000 --> 00:04.000\nback\n"],
      ["equal times", "WEBVTT\n\n00:05.000 --> 00:05.000\nnone\n"],
      ["bad start", "WEBVTT\n\nxx --> 00:04.000\nbad\n"],
      ["tags only", "WEBVTT\n\n00:01.000 --> 00:02.000\n<i></i>\n"],
      ["no body", "WEBVTT\n\n00:01.000 --> 00:02.000\n"],
      ["an id without timing", "WEBVTT\n\nlonely id\nnot a timing\n"],
      ["empty", ""],
      ["not text", null],
    ];
    for (const [name, file] of cases) assert.deepEqual(parseVTT(file), [], name);
  });

  it("keeps markup out: tags are removed so the text can be set as text", () => {
    const cases = [
      ["<b>bold</b>", "bold"],
      ["<script>alert(1)</script>", "alert(1)"],
      ["<img src=x onerror=alert(1)>after", "after"],
      ["{\\pos(10,10)}moved", "moved"],
      ["{not an override}", "{not an override}"],
      ["a &amp;lt; b", "a &lt; b"],
      ["  spaced  ", "spaced"],
    ];
    for (const [body, want] of cases) assert.equal(cleanCueText(body), want, body);
  });

  it("shows every active cue, and with auto sync looks 0.18 s ahead and then behind", () => {
    const cues = [
      { start: 1, end: 2, text: "one" },
      { start: 1.5, end: 3, text: "overlap" },
      { start: 5, end: 6, text: "five" },
    ];
    const cases = [
      [0.5, false, ""],
      [1, false, "one"],
      [1.6, false, "one\noverlap"],
      [2, false, "overlap"],
      [3, false, ""],
      [4.9, false, ""],
      [4.9, true, "five"],
      [6.1, true, "five"],
      [6.3, true, ""],
      [NaN, true, ""],
    ];
    for (const [time, sync, want] of cases) assert.equal(activeCueText(cues, time, sync), want, `${time} ${sync}`);
    assert.equal(activeCueText(null, 1), "");
  });
});
