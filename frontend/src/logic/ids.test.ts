// @vitest-environment node
// New task and account IDs: the clock's last four digits, moved on past IDs already listed.
import { describe, expect, it } from "vitest";
import { TASK_ID_PREFIX, accountIdPrefix, freshId } from "./ids";

describe("freshId", () => {
  it.each([
    {
      name: "the last four digits",
      prefix: "task-",
      taken: [],
      now: 1_700_000_123_456,
      want: "task-3456",
    },
    {
      name: "leading zeros kept",
      prefix: "task-",
      taken: [],
      now: 1_700_000_120_042,
      want: "task-0042",
    },
    {
      name: "ten seconds later the same digits: the next free number",
      prefix: "task-",
      taken: ["task-3456"],
      now: 1_700_000_133_456,
      want: "task-3457",
    },
    {
      name: "a run of taken numbers is skipped",
      prefix: "task-",
      taken: ["task-3456", "task-3457", "task-3458"],
      now: 3456,
      want: "task-3459",
    },
    {
      name: "wraps past 9999",
      prefix: "task-",
      taken: ["task-9999"],
      now: 9999,
      want: "task-0000",
    },
    {
      name: "other prefixes do not count",
      prefix: "claude-",
      taken: ["task-0907", "codex-0907"],
      now: 1_000_907,
      want: "claude-0907",
    },
    { name: "a clock below four digits", prefix: "task-", taken: [], now: 7, want: "task-0007" },
  ])("$name", ({ prefix, taken, now, want }) => {
    expect(freshId(prefix, taken, now)).toBe(want);
  });

  it("goes on with five digits once every four-digit ID is taken", () => {
    const taken = Array.from({ length: 10_000 }, (_, n) => `task-${String(n).padStart(4, "0")}`);
    expect(freshId(TASK_ID_PREFIX, taken, 1234)).toBe("task-10000");
  });

  it("never answers an ID from the list", () => {
    const taken: string[] = [];
    for (let i = 0; i < 50; i++) taken.push(freshId(TASK_ID_PREFIX, taken, 5000 + (i % 3)));
    expect(new Set(taken).size).toBe(50);
    for (const id of taken) expect(id).toMatch(/^task-\d{4}$/);
  });
});

describe("accountIdPrefix", () => {
  it.each([
    ["Claude", "claude-"],
    ["Antigravity", "antigravity-"],
    ["", "-"],
  ])("%s", (provider, want) => expect(accountIdPrefix(provider)).toBe(want));
});
