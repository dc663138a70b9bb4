// Small chiptune files made by the tests: a four-channel ProTracker module
// of a looped square wave and a VGM log header without a decoder in the
// page.

import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const ROWS = 64;
const CHANNELS = 4;

// A "M.K." module of `rows` rows (at most 64; a pattern break ends the one
// pattern after them) at speed 6 and 125 BPM, so it lasts rows × 0.12 s,
// repeated `patterns` times through the order list. Notes play on every
// fourth row of the first channel.
export function makeModule({ title = "Chip Test", rows = 16, patterns = 1 } = {}) {
  const head = Buffer.alloc(20 + 31 * 30 + 2 + 128 + 4);
  head.write(title.slice(0, 20), 0, "latin1");
  const sampleWords = 16;
  const s1 = 20;
  head.write("square", s1, "latin1");
  head.writeUInt16BE(sampleWords, s1 + 22);
  head[s1 + 24] = 0;
  head[s1 + 25] = 48;
  head.writeUInt16BE(0, s1 + 26);
  head.writeUInt16BE(sampleWords, s1 + 28);
  for (let i = 1; i < 31; i += 1) head.writeUInt16BE(1, 20 + i * 30 + 28);
  const orders = 20 + 31 * 30;
  head[orders] = patterns;
  head[orders + 1] = 127;
  head.write("M.K.", orders + 2 + 128, "latin1");
  const pattern = Buffer.alloc(ROWS * CHANNELS * 4);
  const periods = [428, 381, 339, 320];
  for (let row = 0; row < rows; row += 4) {
    const period = periods[(row / 4) % periods.length];
    const at = row * CHANNELS * 4;
    pattern[at] = period >> 8;
    pattern[at + 1] = period & 0xff;
    pattern[at + 2] = 1 << 4;
  }
  if (rows < ROWS) {
    const at = ((rows - 1) * CHANNELS + 1) * 4;
    pattern[at + 2] = 0x0d;
  }
  const sample = Buffer.alloc(sampleWords * 2);
  for (let i = 0; i < sample.length; i += 1) sample[i] = i < sample.length / 2 ? 0x50 : 0xb0;
  return Buffer.concat([head, pattern, sample]);
}

// The first 64 bytes of a VGM 1.50 log: enough to be listed as one, never
// decoded in the page.
export function makeVgmHeader() {
  const b = Buffer.alloc(64);
  b.write("Vgm ", 0, "latin1");
  b.writeUInt32LE(60, 4);
  b.writeUInt32LE(0x150, 8);
  b[0x40 - 1] = 0;
  return Buffer.concat([b, Buffer.from([0x66])]);
}

export function writeFixture(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}
