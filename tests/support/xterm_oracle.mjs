// What xterm.js (headless, the Cockpit's own terminal) makes of a stream of writes and resizes:
// reads {cols, rows, steps: [{write} | {resize: [cols, rows]}]} as JSON on stdin and prints the
// whole buffer (scrollback and screen) with each row's wrap mark, and the cursor.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "frontend", "package.json"));
const { Terminal } = require("@xterm/headless");

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { cols, rows, steps } = JSON.parse(input);
const term = new Terminal({ cols, rows, scrollback: 1000, allowProposedApi: true });
for (const step of steps) {
  if (step.write !== undefined) await new Promise((resolve) => term.write(step.write, resolve));
  else term.resize(step.resize[0], step.resize[1]);
}
const buffer = term.buffer.active;
const lines = [];
for (let i = 0; i < buffer.length; i++) {
  const line = buffer.getLine(i);
  lines.push({ text: line.translateToString(true), wrapped: line.isWrapped });
}
process.stdout.write(
  JSON.stringify({ lines, baseY: buffer.baseY, cursorX: buffer.cursorX, cursorY: buffer.cursorY }),
);
