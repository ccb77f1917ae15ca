// @vitest-environment node
// Where the watch preview's buttons send their actions, and the glance as it reads it.
import { describe, expect, it } from "vitest";
import { parseGlance, watchTarget, type WatchGlance } from "./watch";

const s = (id: string) => ({ id, name: id, role: "", state: "running", detail: "", auth_url: "" });
const glance = (patch: Partial<WatchGlance>): WatchGlance => ({
  active_count: 0,
  running_count: 0,
  waiting_approval_count: 0,
  sessions: [],
  ...patch,
});

describe("watchTarget", () => {
  const waiting = glance({ sessions: [s("first"), s("w")], latest_approval_session_id: "w" });
  const idle = glance({ sessions: [s("first"), s("second")] });
  const empty = glance({});
  it.each([
    { name: "approve: the waiting session", g: waiting, action: "approve", want: "w" },
    { name: "deny: the waiting session", g: waiting, action: "deny", want: "w" },
    { name: "voice: the waiting session first", g: waiting, action: "voice_reply", want: "w" },
    { name: "approve with nothing waiting: not sent", g: idle, action: "approve", want: null },
    { name: "deny with nothing waiting: not sent", g: idle, action: "deny", want: null },
    {
      name: "voice with nothing waiting: the first session",
      g: idle,
      action: "voice_reply",
      want: "first",
    },
    { name: "voice with no session: not sent", g: empty, action: "voice_reply", want: null },
    { name: "no glance yet", g: null, action: "voice_reply", want: null },
  ] as const)("$name", ({ g, action, want }) => {
    expect(watchTarget(g, action)).toBe(want);
  });
});

describe("parseGlance", () => {
  it.each([null, "x", [1]])("%j is no glance", (body) => expect(parseGlance(body)).toBeNull());

  it("reads the empty glance the daemon sends with no session", () => {
    expect(
      parseGlance({ active_count: 0, running_count: 0, waiting_approval_count: 0, sessions: null }),
    ).toEqual(glance({}));
  });

  it("takes the latest fields only when present", () => {
    const g = parseGlance({
      active_count: 2,
      waiting_approval_count: 1,
      sessions: [{ id: "a", state: "waiting_approval" }, "junk"],
      latest_approval_prompt: "Action confirmation required",
      latest_approval_session_id: "a",
    });
    expect(g?.sessions.map((x) => x.id)).toEqual(["a"]);
    expect(g?.latest_approval_session_id).toBe("a");
    expect(g?.latest_approval_prompt).toBe("Action confirmation required");
  });
});
