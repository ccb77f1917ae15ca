// @vitest-environment node
// The review as the git view reads it: colouring of patch lines, the selection kept across
// reloads, long lines, and replies of the wrong shape.
import { describe, expect, it } from "vitest";
import {
  MAX_DRAWN_LINE,
  chooseFile,
  clipLine,
  parseProjects,
  parseReview,
  patchLineKind,
  splitPatch,
  splitPath,
  widestLine,
  type FileDiffItem,
} from "./gitReview";

describe("patchLineKind", () => {
  it.each([
    ["+added", "add"],
    ["+", "add"],
    ["++two plus signs of its own", "add"],
    ["+++ b/file.txt", "context"],
    ["+++", "context"],
    ["-removed", "del"],
    ["-", "del"],
    ["--double", "del"],
    ["--- a/file.txt", "context"],
    ["@@ -1,2 +1,2 @@", "context"],
    [" unchanged", "context"],
    ["", "context"],
    ["\\ No newline at end of file", "context"],
    ["<script>+</script>", "context"],
    ["\t+indented", "context"],
  ])("%j is %s", (line, kind) => {
    expect(patchLineKind(line)).toBe(kind);
  });
});

describe("splitPath", () => {
  it.each([
    ["src/server/api.ts", "src/server/", "api.ts"],
    ["README.md", "", "README.md"],
    ["pkg/", "", "pkg/"],
    ["pkg/inner/", "pkg/", "inner/"],
    ["/", "", "/"],
    ["", "", ""],
  ])("%j", (path, dir, base) => {
    expect(splitPath(path)).toEqual({ dir, base });
  });
});

describe("splitPatch", () => {
  it.each([
    ["", []],
    ["@@ -1 +1 @@\n-a\n+b", ["@@ -1 +1 @@", "-a", "+b"]],
    ["+a\n", ["+a", ""]],
    ["+a\r\n-b", ["+a\r", "-b"]],
  ])("%j", (patch, want) => {
    expect(splitPatch(patch)).toEqual(want);
  });
});

describe("clipLine and widestLine", () => {
  it("keeps short lines whole and cuts long ones, counting what is left out", () => {
    expect(clipLine("+short")).toEqual({ text: "+short", omitted: 0 });
    const long = "+" + "x".repeat(MAX_DRAWN_LINE + 99);
    const clipped = clipLine(long);
    expect(clipped.text.length).toBe(MAX_DRAWN_LINE);
    expect(clipped.omitted).toBe(100);
  });

  it("measures the widest line, bounded like the drawn ones", () => {
    expect(widestLine(["a", "abcd", "ab"])).toBe(4);
    expect(widestLine([])).toBe(0);
    expect(widestLine(["x".repeat(1_000_000)])).toBeLessThan(MAX_DRAWN_LINE + 100);
  });
});

const file = (path: string): FileDiffItem => ({
  file_path: path,
  status: "MODIFIED",
  additions: 1,
  deletions: 0,
  patch: "",
});

describe("chooseFile", () => {
  const files = [file("a"), file("b"), file("dup"), file("c"), file("dup")];
  it.each([
    { name: "no files", list: [], previous: null, want: null },
    { name: "nothing chosen yet: the first", list: files, previous: null, want: 0 },
    { name: "the same file kept", list: files, previous: { index: 3, path: "c" }, want: 3 },
    {
      name: "the file moved",
      list: [file("c"), ...files],
      previous: { index: 1, path: "a" },
      want: 1,
    },
    {
      name: "a path listed twice: the same position",
      list: files,
      previous: { index: 4, path: "dup" },
      want: 4,
    },
    {
      name: "the file is gone: the first",
      list: files,
      previous: { index: 1, path: "gone" },
      want: 0,
    },
    { name: "gone and nothing left", list: [], previous: { index: 0, path: "a" }, want: null },
  ])("$name", ({ list, previous, want }) => {
    expect(chooseFile(list, previous)).toBe(want);
  });
});

describe("parseReview", () => {
  it.each([null, "text", [1, 2], 42])("%j is no review", (body) => {
    expect(parseReview(body)).toBeNull();
  });

  it("reads a clean review's null files as none and missing counts as 0", () => {
    expect(parseReview({ files: null, branch: "main" })).toEqual({
      total_files: 0,
      total_additions: 0,
      total_deletions: 0,
      files: [],
      branch: "main",
      suggested_commit_message: "",
      repository: true,
      git_error: "",
    });
    expect(parseReview({ files: null, branch: "", repository: false })?.repository).toBe(false);
    expect(parseReview({ files: null, git_error: "git 실행 실패: x" })?.git_error).toBe(
      "git 실행 실패: x",
    );
  });

  it("keeps file names with markup as text and drops entries that are not objects", () => {
    const r = parseReview({
      total_files: 2,
      files: [
        { file_path: "<img src=x onerror=alert(1)>.ts", status: "ADDED", additions: 3 },
        "junk",
      ],
    });
    expect(r?.files).toEqual([
      {
        file_path: "<img src=x onerror=alert(1)>.ts",
        status: "ADDED",
        additions: 3,
        deletions: 0,
        patch: "",
      },
    ]);
  });
});

describe("parseProjects", () => {
  it.each([
    { body: null, want: [] },
    { body: { name: "a", path: "/p/a" }, want: [] },
    {
      body: [{ name: "a", path: "/p/a" }, { name: 1, path: "/p/b" }, null, { name: "c" }],
      want: [{ name: "a", path: "/p/a" }],
    },
  ])("$body", ({ body, want }) => {
    expect(parseProjects(body)).toEqual(want);
  });
});
