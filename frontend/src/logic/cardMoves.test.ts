// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cardMoveOf, nextCard } from "./cardMoves";

const key = (k: string, mods: Partial<Record<"altKey" | "ctrlKey" | "metaKey" | "shiftKey", boolean>> = {}) => ({
  key: k,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

describe("card moves", () => {
  it.each([
    { name: "Alt+Right", e: key("ArrowRight", { altKey: true }), want: "right" },
    { name: "Alt+Up", e: key("ArrowUp", { altKey: true }), want: "up" },
    { name: "a plain arrow stays the terminal's", e: key("ArrowRight"), want: null },
    { name: "Ctrl+Alt+Right is the desktop's", e: key("ArrowRight", { altKey: true, ctrlKey: true }), want: null },
    { name: "Alt+Shift+Left", e: key("ArrowLeft", { altKey: true, shiftKey: true }), want: null },
    { name: "Alt+x", e: key("x", { altKey: true }), want: null },
  ])("$name", ({ e, want }) => expect(cardMoveOf(e)).toBe(want));

  // Five cards in two columns:  0 1 / 2 3 / 4
  it.each([
    { at: -1, move: "right", want: 0 },
    { at: 0, move: "right", want: 1 },
    { at: 1, move: "right", want: 2 },
    { at: 4, move: "right", want: 4 },
    { at: 0, move: "left", want: 0 },
    { at: 1, move: "down", want: 3 },
    { at: 3, move: "down", want: 3 },
    { at: 2, move: "up", want: 0 },
    { at: 0, move: "up", want: 0 },
  ] as const)("from $at, $move goes to $want", ({ at, move, want }) => {
    expect(nextCard(at, move, 5, 2)).toBe(want);
  });

  it("has nowhere to go without cards", () => expect(nextCard(-1, "down", 0, 2)).toBe(-1));
});
