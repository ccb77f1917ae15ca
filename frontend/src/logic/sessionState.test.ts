// @vitest-environment node
// Session states as the daemon reports them, and what the Cockpit makes of them.
import { describe, expect, it } from "vitest";
import type { SessionInfo } from "../api/types";
import { session } from "../testing/fixtures";
import { stateLabel } from "./labels";
import { sortSessions, stateKind, stateTone, waitsForSignIn } from "./sessionState";

describe("stateKind", () => {
  it.each([
    ["running", "running"],
    ["waiting_approval", "waiting_approval"],
    ["error", "error"],
    ["done", "done"],
    ["WAITING_APPROVAL", "waiting_approval"],
    [" Done ", "done"],
    ["waiting_auth", "waiting_auth"],
    ["paused", "unknown"],
    ["", "unknown"],
    [null, "unknown"],
    [42, "unknown"],
  ])("%j reads as %s", (state, kind) => {
    expect(stateKind(state)).toBe(kind);
  });
});

describe("dots and sign-in", () => {
  const cases: {
    name: string;
    patch: Partial<SessionInfo>;
    tone: string;
    pulse: boolean;
    signIn: boolean;
  }[] = [
    { name: "running", patch: { state: "running" }, tone: "blue", pulse: true, signIn: false },
    {
      name: "approval",
      patch: { state: "waiting_approval" },
      tone: "amber",
      pulse: true,
      signIn: false,
    },
    { name: "error", patch: { state: "error" }, tone: "red", pulse: false, signIn: false },
    { name: "done", patch: { state: "done" }, tone: "green", pulse: false, signIn: false },
    {
      name: "unknown word",
      patch: { state: "sleeping" },
      tone: "grey",
      pulse: false,
      signIn: false,
    },
    {
      name: "running with a sign-in address",
      patch: { state: "running", auth_url: "https://claude.ai/oauth" },
      tone: "purple",
      pulse: true,
      signIn: true,
    },
    {
      name: "waiting_auth state",
      patch: { state: "waiting_auth" },
      tone: "purple",
      pulse: true,
      signIn: true,
    },
    {
      name: "finished program with an address",
      patch: { state: "done", auth_url: "https://claude.ai/oauth" },
      tone: "green",
      pulse: false,
      signIn: false,
    },
  ];

  it.each(cases)("$name", ({ patch, tone, pulse, signIn }) => {
    const s = session(patch);
    expect(stateTone(s)).toEqual({ tone, pulse });
    expect(waitsForSignIn(s)).toBe(signIn);
  });
});

it("shows the state in Korean whatever its letter case, and something for a missing one", () => {
  expect(stateLabel("waiting_approval")).toBe("승인 대기");
  expect(stateLabel("RUNNING")).toBe("실행 중");
  expect(stateLabel("")).toBe("알 수 없음");
});

it("orders sessions oldest first, then by ID, whatever order the daemon lists them in", () => {
  const list = [
    session({ id: "c", created_at: 20 }),
    session({ id: "b", created_at: 10 }),
    session({ id: "a", created_at: 20 }),
  ];
  expect(sortSessions(list).map((s) => s.id)).toEqual(["b", "a", "c"]);
  expect(list.map((s) => s.id)).toEqual(["c", "b", "a"]); // the input stays as it was
});
