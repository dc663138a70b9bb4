// The layering check on small trees: what it reports, and what it lets be.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { checkArea } from "./check-layering.mjs";

function tree(files) {
  const root = mkdtempSync(join(tmpdir(), "layering-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

// Checks each case's tree and matches its faults, in order, with its list.
function expectFaults(area, cases) {
  for (const c of cases) {
    const root = tree(c.files);
    try {
      const faults = checkArea(root, area);
      assert.equal(faults.length, c.want.length, `${c.name}: ${faults.join("\n")}`);
      c.want.forEach((re, i) => assert.match(faults[i], re, c.name));
    } finally {
      rmSync(root, { recursive: true });
    }
  }
}

const cppArea = {
  name: "src/a", dir: "src/a", kind: "cpp", prefix: "a/",
  floors: [["low", "kernel"], ["mid"], ["(root)"]],
  rooms: { "kernel.h": "kernel" },
};

test("C++ rooms: upward includes, unplaced rooms and circles are faults", () => {
  const cases = [
    {
      name: "downward and same-floor includes hold",
      files: {
        "src/a/low/x.h": '#include "a/kernel.h"\n',
        "src/a/kernel.h": '#include "base/error.h"\n',
        "src/a/mid/y.cpp": '#include "a/low/x.h"\n#include "a/mid/y.h"\n',
        "src/a/top.cpp": '#include "a/mid/y.h"\n#include "a/kernel.h"\n',
      },
      want: [],
    },
    {
      name: "a room naming a room above it",
      files: { "src/a/low/x.cpp": '#include "a/mid/y.h"\n', "src/a/mid/y.h": "" },
      want: [/"low" reaches up to "mid": low\/x.cpp names mid\/y.h/],
    },
    {
      name: "a file of the root on a low floor naming the root",
      files: { "src/a/kernel.h": '#include "a/top.h"\n', "src/a/top.h": "" },
      want: [/"kernel" reaches up to "\(root\)"/],
    },
    {
      name: "a room with no floor",
      files: { "src/a/odd/z.h": "" },
      want: [/odd\/z.h is in the room "odd", which has no floor/],
    },
    {
      name: "a circle on one floor",
      files: { "src/a/low/x.h": '#include "a/kernel.h"\n', "src/a/kernel.h": '#include "a/low/x.h"\n' },
      want: [/the rooms kernel, low form a circle/],
    },
    {
      name: "test files and test support are left out",
      files: {
        "src/a/low/x_test.cpp": '#include "a/mid/y.h"\n',
        "src/a/testing/fake.h": '#include "a/top.h"\n',
      },
      want: [],
    },
  ];
  expectFaults(cppArea, cases);
});

test("web modules: circles and a feature importing a feature are faults", () => {
  const area = { name: "web", dir: "web", kind: "js", floors: null, rooms: {}, features: "pages" };
  const cases = [
    {
      name: "features over shared leaves hold, dynamic imports included",
      files: {
        "web/app.js": 'import { a } from "./pages/home/home.js";\nconst m = import("./pages/music/music.js");\n',
        "web/pages/home/home.js": 'import { x } from "../../ui/x.js";\n',
        "web/pages/music/music.js": 'export { x } from "../../ui/x.js";\n',
        "web/ui/x.js": "export const x = 1;\n",
      },
      want: [],
    },
    {
      name: "a feature importing another",
      files: {
        "web/pages/home/home.js": 'import { m } from "../music/music.js";\n',
        "web/pages/music/music.js": "export const m = 1;\n",
      },
      want: [/the feature "pages\/home" imports the feature "pages\/music"/],
    },
    {
      name: "a module circle inside one folder",
      files: {
        "web/ui/a.js": 'import { b } from "./b.js";\nexport const a = 1;\n',
        "web/ui/b.js": 'import { a } from "./a.js";\nexport const b = 1;\n',
      },
      want: [/the modules ui\/a.js, ui\/b.js form an import circle/],
    },
  ];
  expectFaults(area, cases);
});
