// @vitest-environment node
// Answered approvals step back until the session prints a new prompt.
import { describe, expect, it } from "vitest";
import { awaitsApproval, markAnswered, newOutputSince, reconcileAnswered } from "./answered";
import { session } from "../testing/fixtures";

describe("newOutputSince", () => {
  it.each([
    { name: "grown", previous: "abc", current: "abcdef", want: "def" },
    { name: "unchanged", previous: "abc", current: "abc", want: "" },
    { name: "window slid", previous: "0123456789", current: "56789xyz", want: "xyz" },
    { name: "nothing before", previous: "", current: "hello", want: "hello" },
    { name: "no overlap at all", previous: "aaaa", current: "zzzz", want: "zzzz" },
    {
      name: "repeated lines: the longest overlap wins",
      previous: "tick\ntick\n",
      current: "tick\ntick\ntick\n",
      want: "tick\n",
    },
    {
      name: "a character cut at the window's start",
      previous: "x가나다",
      current: "\uFFFD나다라",
      want: "라",
    },
    {
      name: "a character cut at the end, completed later",
      previous: "abc\uFFFD",
      current: "abc한글",
      want: "한글",
    },
  ])("$name", ({ previous, current, want }) => {
    expect(newOutputSince(previous, current)).toBe(want);
  });
});

describe("reconcileAnswered", () => {
  const prompt = "$ ./deploy\r\nDo you want to proceed? (y/n) ";
  const waiting = session({ id: "s1", state: "waiting_approval", last_output_snippet: prompt });

  it("hides an answered prompt from the banner while the daemon still reports it", () => {
    const answered = markAnswered({}, waiting);
    expect(awaitsApproval(waiting, {})).toBe(true);
    expect(awaitsApproval(waiting, answered)).toBe(false);
  });

  const cases = [
    {
      name: "the program echoed the answer: still answered",
      after: { state: "waiting_approval", last_output_snippet: `${prompt}y\r\ndeploying...\r\n` },
      kept: true,
    },
    {
      name: "a new prompt was printed: asked again",
      after: {
        state: "waiting_approval",
        last_output_snippet: `${prompt}y\r\ndone\r\nDo you want to proceed? (y/n) `,
      },
      kept: false,
    },
    {
      name: "a different approval word counts as well",
      after: {
        state: "waiting_approval",
        last_output_snippet: `${prompt}y\r\nAllow write to /etc? `,
      },
      kept: false,
    },
    {
      name: "the state moved on",
      after: { state: "running", last_output_snippet: prompt },
      kept: false,
    },
    {
      name: "the program ended",
      after: { state: "done", last_output_snippet: prompt },
      kept: false,
    },
  ];

  it.each(cases)("$name", ({ after, kept }) => {
    const answered = markAnswered({}, waiting);
    const next = reconcileAnswered(answered, [session({ id: "s1", ...after })]);
    expect("s1" in next).toBe(kept);
    if (kept) expect(next).toBe(answered); // unchanged: the same object, no re-render
  });

  it("forgets sessions that went away", () => {
    const answered = markAnswered({}, waiting);
    expect(reconcileAnswered(answered, [])).toEqual({});
  });
});
