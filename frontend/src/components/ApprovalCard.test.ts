// What the card, banner and Shellpad show of a pending approval: the route's summary and detail
// (a diff coloured line by line), or, without them, the state's detail in Korean; and the
// session's figures as the card writes them.
import { act, createElement } from "react";
import { describe, expect, it } from "vitest";
import { parseApproval } from "../api/approval";
import { session } from "../testing/fixtures";
import { mountPerTest } from "../testing/mount";
import { ApprovalCard } from "./ApprovalCard";
import { usageText } from "./SessionCard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const page = mountPerTest();

describe("approval card", () => {
  const ROUTE = {
    tool: "Edit",
    summary: "src/app.ts 수정",
    detail: "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1 +1 @@\n-old\n+new",
    source: "hook",
    since: 1700000000,
  };

  it("shows the summary, the tool and the detail with its diff lines marked", async () => {
    await act(async () =>
      page.root.render(createElement(ApprovalCard, { approval: parseApproval(ROUTE) })),
    );
    expect(page.host.querySelector('[data-testid="approval-summary"]')?.textContent).toBe(
      "src/app.ts 수정",
    );
    expect(page.host.querySelector(".approval-tool")?.textContent).toBe("Edit");
    expect(page.host.querySelector(".approval-source")?.textContent).toBe("에이전트 보고");
    const marked = Array.from(page.host.querySelectorAll(".approval-detail span")).map(
      (l) => `${l.className || "-"}:${l.textContent?.trim()}`,
    );
    expect(marked).toEqual([
      "-:--- a/src/app.ts",
      "-:+++ b/src/app.ts",
      "line-hunk:@@ -1 +1 @@",
      "line-del:-old",
      "line-add:+new",
    ]);
  });

  it.each([
    { name: "a 404 (no route, or nothing pending)", body: undefined },
    { name: "an empty record", body: { tool: "", summary: "", detail: "" } },
    { name: "not an object", body: "busy" },
  ])("falls back to the state's detail in Korean for $name", async ({ body }) => {
    const approval = parseApproval(body);
    expect(approval).toBeNull();
    await act(async () =>
      page.root.render(
        createElement(ApprovalCard, { approval, stateDetail: "Action confirmation required" }),
      ),
    );
    expect(page.host.textContent).toBe("작업 승인 필요");
  });

  it("keeps the banner to one line", async () => {
    await act(async () =>
      page.root.render(createElement(ApprovalCard, { approval: parseApproval(ROUTE), compact: true })),
    );
    expect(page.host.querySelector(".approval-detail")).toBeNull();
    expect(page.host.querySelector(".approval-source")).toBeNull();
  });
});

describe("usage figures", () => {
  it.each([
    { patch: { cpu_percent: 12.345, memory_mb: 48.6 }, want: "CPU 12% · 49MB" },
    { patch: { cpu_percent: 0.25, memory_mb: 3.21 }, want: "CPU 0.3% · 3.2MB" },
    { patch: { cpu_percent: 0, memory_mb: 0 }, want: "CPU — · —" }, // not measured yet
    { patch: { state: "done", cpu_percent: 5, memory_mb: 5 }, want: "CPU — · —" },
    { patch: { cpu_percent: Number.NaN, memory_mb: 1 }, want: "CPU 0.0% · 1.0MB" },
  ])("$want", ({ patch, want }) => expect(usageText(session(patch))).toBe(want));
});
