// @vitest-environment node
// The task list as the board reads it, its three columns, and events applied to it.
import { describe, expect, it } from "vitest";
import {
  COLUMNS,
  applyTaskEvent,
  columnTasks,
  parseTaskList,
  withStatus,
  type TaskItem,
} from "./taskBoard";

const task = (id: string, status: string, extra: Partial<TaskItem> = {}): TaskItem => ({
  id,
  title: `title ${id}`,
  description: "",
  status,
  role: "Backend",
  created_at: 1,
  ...extra,
});

describe("parseTaskList", () => {
  it.each([
    { name: "null (an empty board)", body: null, ids: [] },
    { name: "an object", body: { id: "task-1" }, ids: [] },
    { name: "text", body: "oops", ids: [] },
    {
      name: "entries without an ID are left out",
      body: [{ title: "x" }, 5, null, { id: "" }, { id: "a" }],
      ids: ["a"],
    },
    { name: "order kept", body: [{ id: "b" }, { id: "a" }, { id: "c" }], ids: ["b", "a", "c"] },
  ])("$name", ({ body, ids }) => {
    expect(parseTaskList(body).map((t) => t.id)).toEqual(ids);
  });

  it("reads fields of the wrong type as empty", () => {
    const [t] = parseTaskList([{ id: "x", title: 7, status: null, role: ["r"], created_at: "1" }]);
    expect(t).toEqual({ id: "x", title: "", description: "", status: "", role: "", created_at: 0 });
  });
});

describe("columnTasks", () => {
  const list = [
    task("t1", "TODO"),
    task("p1", "IN_PROGRESS"),
    task("d1", "DONE"),
    task("t2", "TODO"),
    task("x1", "BLOCKED"),
    task("l1", "todo"),
    task("e1", ""),
  ];
  it.each([
    { status: "TODO", want: ["t1", "t2"] },
    { status: "IN_PROGRESS", want: ["p1"] },
    { status: "DONE", want: ["d1"] },
  ] as const)("$status", ({ status, want }) => {
    expect(columnTasks(list, status).map((t) => t.id)).toEqual(want);
  });

  it("shows no task of another status in any column", () => {
    const shown = COLUMNS.flatMap((c) => columnTasks(list, c.status).map((t) => t.id));
    expect(shown).not.toContain("x1");
    expect(shown).not.toContain("l1");
    expect(shown).not.toContain("e1");
  });
});

describe("applyTaskEvent", () => {
  const list = [task("a", "TODO"), task("b", "IN_PROGRESS")];
  it.each([
    {
      name: "created: appended",
      event: { type: "task_created", data: task("c", "TODO") },
      want: ["a:TODO", "b:IN_PROGRESS", "c:TODO"],
    },
    {
      name: "updated: in place",
      event: {
        type: "task_updated",
        data: task("a", "IN_PROGRESS", { assigned_session_id: "s1" }),
      },
      want: ["a:IN_PROGRESS", "b:IN_PROGRESS"],
    },
    {
      name: "updated: done when its session ended",
      event: { type: "task_updated", data: task("b", "DONE") },
      want: ["a:TODO", "b:DONE"],
    },
    {
      name: "updated but unknown here: appended",
      event: { type: "task_updated", data: task("z", "DONE") },
      want: ["a:TODO", "b:IN_PROGRESS", "z:DONE"],
    },
    {
      name: "deleted",
      event: { type: "task_deleted", data: { id: "a" } },
      want: ["b:IN_PROGRESS"],
    },
    {
      name: "deleted, unknown ID",
      event: { type: "task_deleted", data: { id: "q" } },
      want: ["a:TODO", "b:IN_PROGRESS"],
    },
    {
      name: "deleted without data",
      event: { type: "task_deleted", data: null },
      want: ["a:TODO", "b:IN_PROGRESS"],
    },
    {
      name: "update without an ID",
      event: { type: "task_updated", data: { status: "DONE" } },
      want: ["a:TODO", "b:IN_PROGRESS"],
    },
    {
      name: "another event",
      event: { type: "state_change", data: task("a", "DONE") },
      want: ["a:TODO", "b:IN_PROGRESS"],
    },
  ])("$name", ({ event, want }) => {
    expect(applyTaskEvent(list, event).map((t) => `${t.id}:${t.status}`)).toEqual(want);
  });

  it("leaves the list it was given unchanged", () => {
    applyTaskEvent(list, { type: "task_updated", data: task("a", "DONE") });
    expect(list[0].status).toBe("TODO");
  });
});

describe("withStatus", () => {
  it("moves only the named task", () => {
    const moved = withStatus([task("a", "TODO"), task("b", "TODO")], "b", "DONE");
    expect(moved.map((t) => t.status)).toEqual(["TODO", "DONE"]);
  });
});
