// @vitest-environment node
// The "latest client" size rule: only the terminal the user used last sets the session's size.
import { describe, expect, it } from "vitest";
import {
  INPUT_RESEND_MS,
  SizeAuthority,
  resizeMessage,
  shouldSendSize,
  type SizeContext,
} from "./sizeRule";

const size = { cols: 120, rows: 40 };
const base: SizeContext = {
  reason: "open",
  size,
  userOpened: false,
  isActive: false,
  lastSent: null,
  now: 10_000,
};

describe("shouldSendSize", () => {
  const cases: { name: string; patch: Partial<SizeContext>; want: boolean }[] = [
    { name: "opened by the user", patch: { reason: "open", userOpened: true }, want: true },
    {
      name: "opened by a poll or a page load: stays quiet",
      patch: { reason: "open", userOpened: false },
      want: false,
    },
    {
      name: "opened by the user but no box yet",
      patch: { reason: "open", userOpened: true, size: null },
      want: false,
    },
    {
      name: "degenerate fit",
      patch: { reason: "open", userOpened: true, size: { cols: 1, rows: 0 } },
      want: false,
    },
    {
      name: "refit of the last used terminal",
      patch: { reason: "refit", isActive: true },
      want: true,
    },
    {
      name: "refit to the size already sent",
      patch: { reason: "refit", isActive: true, lastSent: { ...size, at: 0 } },
      want: false,
    },
    {
      name: "refit of an untouched viewer",
      patch: { reason: "refit", isActive: false },
      want: false,
    },
    { name: "focus", patch: { reason: "focus", lastSent: { ...size, at: 9_999 } }, want: true },
    {
      name: "first keystroke here",
      patch: { reason: "input", isActive: false, lastSent: { ...size, at: 9_999 } },
      want: true,
    },
    {
      name: "keystrokes right after the size was sent",
      patch: {
        reason: "input",
        isActive: true,
        lastSent: { ...size, at: 10_000 - INPUT_RESEND_MS + 1 },
      },
      want: false,
    },
    {
      name: "a keystroke a while later re-asserts the size",
      patch: {
        reason: "input",
        isActive: true,
        lastSent: { ...size, at: 10_000 - INPUT_RESEND_MS },
      },
      want: true,
    },
    {
      name: "a keystroke after the box changed",
      patch: { reason: "input", isActive: true, lastSent: { cols: 80, rows: 24, at: 9_999 } },
      want: true,
    },
  ];

  it.each(cases)("$name", ({ patch, want }) => {
    expect(shouldSendSize({ ...base, ...patch })).toBe(want);
  });
});

it("writes the terminal socket's resize message", () => {
  expect(JSON.parse(resizeMessage({ cols: 90, rows: 30 }))).toEqual({
    type: "resize",
    cols: 90,
    rows: 30,
  });
});

it("keeps one last used terminal per page", () => {
  const authority = new SizeAuthority<string>();
  authority.claim("card");
  authority.claim("shellpad");
  expect(authority.isActive("card")).toBe(false);
  expect(authority.isActive("shellpad")).toBe(true);
  authority.release("card"); // releasing another one changes nothing
  expect(authority.isActive("shellpad")).toBe(true);
  authority.release("shellpad");
  expect(authority.isActive("shellpad")).toBe(false);
});
