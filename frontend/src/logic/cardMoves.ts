// Moving between the cockpit's cards from the keyboard: Alt with an arrow key goes to the card
// beside the one in use (up and down by a row of `columns`), staying at the edges.

export type CardMove = "left" | "right" | "up" | "down";

const KEYS: Record<string, CardMove> = {
  ArrowLeft: "left",
  ArrowRight: "right",
  ArrowUp: "up",
  ArrowDown: "down",
};

// The move a key press asks for, or null for any other key.
export function cardMoveOf(event: {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}): CardMove | null {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return null;
  return KEYS[event.key] ?? null;
}

// The index of the card to go to from `at` (-1: none in use yet, which goes to the first).
export function nextCard(at: number, move: CardMove, count: number, columns: number): number {
  if (count === 0) return -1;
  if (at < 0 || at >= count) return 0;
  const step = { left: -1, right: 1, up: -columns, down: columns }[move];
  const to = at + step;
  if (to < 0 || to >= count) return at;
  return to;
}
