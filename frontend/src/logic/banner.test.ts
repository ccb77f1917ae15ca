// @vitest-environment node
// Which session the banner speaks for, and which prompts are new enough to announce.
import { describe, expect, it } from "vitest";
import { markAnswered } from "./answered";
import { chooseBanner, newlyAwaiting } from "./banner";
import { session } from "../testing/fixtures";

const running = session({ id: "run", state: "running" });
const approvalA = session({
  id: "appA",
  name: "A",
  state: "waiting_approval",
  last_output_snippet: "Proceed? [y/N]",
});
const approvalB = session({ id: "appB", name: "B", state: "waiting_approval" });
const signin = session({ id: "sso", state: "running", auth_url: "https://claude.ai/oauth?x=1" });
const finishedWithUrl = session({ id: "old", state: "done", auth_url: "https://example.com" });

describe("chooseBanner", () => {
  it.each([
    { name: "nothing to say", list: [running, finishedWithUrl], answeredIds: [], want: null },
    {
      name: "the first approval",
      list: [running, approvalA, approvalB, signin],
      answeredIds: [],
      want: "approval:appA",
    },
    {
      name: "approval before sign-in, whatever the order",
      list: [signin, approvalB],
      answeredIds: [],
      want: "approval:appB",
    },
    {
      name: "answered approvals step back",
      list: [approvalA, approvalB],
      answeredIds: ["appA"],
      want: "approval:appB",
    },
    {
      name: "then the sign-in",
      list: [approvalA, signin],
      answeredIds: ["appA"],
      want: "signin:sso",
    },
  ])("$name", ({ list, answeredIds, want }) => {
    const answered = answeredIds.reduce(
      (a, id) =>
        markAnswered(
          a,
          list.find((s) => s.id === id)!,
        ),
      {},
    );
    const choice = chooseBanner(list, answered);
    expect(choice ? `${choice.kind}:${choice.session.id}` : null).toBe(want);
  });
});

describe("newlyAwaiting", () => {
  it("announces a prompt once, when it appears", () => {
    const before = [running, { ...approvalA, state: "running" }];
    const after = [running, approvalA];
    expect(newlyAwaiting(before, after, {}, {}).map((s) => s.id)).toEqual(["appA"]);
    expect(newlyAwaiting(after, after, {}, {})).toEqual([]);
  });

  it("announces again when an answered session prints a new prompt", () => {
    const answered = markAnswered({}, approvalA);
    expect(newlyAwaiting([approvalA], [approvalA], answered, {}).map((s) => s.id)).toEqual([
      "appA",
    ]);
  });
});
