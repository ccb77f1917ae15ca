// IDs the Cockpit gives new tasks and accounts: a prefix and the last four digits of the clock,
// moved on to the next free number when the list on screen already holds that ID, so a record
// created ten seconds after another never replaces it.

const FOUR_DIGITS = 10_000;

export function freshId(prefix: string, taken: Iterable<string>, nowMs: number): string {
  const used = new Set(taken);
  const start = Math.abs(Math.trunc(nowMs)) % FOUR_DIGITS;
  for (let step = 0; step < FOUR_DIGITS; step++) {
    const id = `${prefix}${String((start + step) % FOUR_DIGITS).padStart(4, "0")}`;
    if (!used.has(id)) return id;
  }
  // Every four-digit ID is taken: go on with five digits and more.
  for (let n = FOUR_DIGITS; ; n++) {
    const id = `${prefix}${n}`;
    if (!used.has(id)) return id;
  }
}

// The stem of an account ID: the provider in lower case and a hyphen.
export function accountIdPrefix(provider: string): string {
  return `${provider.toLowerCase()}-`;
}

export const TASK_ID_PREFIX = "task-";
