// @vitest-environment node
// Only plain web addresses from the daemon become links.
import { expect, it } from "vitest";
import { safeHttpUrl } from "./links";

it.each([
  ["https://claude.ai/oauth/authorize?code=1", "https://claude.ai/oauth/authorize?code=1"],
  ["http://127.0.0.1:8080/cb", "http://127.0.0.1:8080/cb"],
  ["  https://example.com ", "https://example.com/"],
  ["javascript:alert(1)", null],
  ["JavaScript:alert(1)", null],
  ["data:text/html,<b>x</b>", null],
  ["file:///etc/passwd", null],
  ["//evil.example/x", null],
  ["not a url", null],
  ["", null],
  [undefined, null],
])("%j -> %j", (value, want) => {
  expect(safeHttpUrl(value)).toBe(want);
});
