// Overlapping loads: only the newest one's result is applied, and nothing after the component
// has gone away.
import { act, createElement } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { useLatestLoad, type LatestLoad } from "./useLatestLoad";
import { mountPerTest } from "../testing/mount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A load that finishes when the test says so.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const page = mountPerTest();
let seen: LatestLoad[];

function Probe() {
  seen.push(useLatestLoad());
  return null;
}

async function mount() {
  await act(async () => page.root.render(createElement(Probe)));
  return seen[seen.length - 1];
}

beforeEach(() => {
  seen = [];
});

describe("overlapping loads", () => {
  it.each([
    { order: "the newer first", finish: ["new", "old"] },
    { order: "the older first", finish: ["old", "new"] },
  ])("only the newest is applied when $order finishes", async ({ finish }) => {
    const run = await mount();
    const loads = { old: deferred<string>(), new: deferred<string>() };
    const applied: string[] = [];
    const runs = [
      run(
        () => loads.old.promise,
        (v) => applied.push(v),
      ),
      run(
        () => loads.new.promise,
        (v) => applied.push(v),
      ),
    ];
    for (const name of finish as Array<keyof typeof loads>) {
      await act(async () => loads[name].resolve(name));
    }
    await Promise.all(runs);
    expect(applied).toEqual(["new"]);
  });

  it("applies every load that finished before the next one started", async () => {
    const run = await mount();
    const applied: number[] = [];
    for (const n of [1, 2, 3])
      await act(() =>
        run(
          async () => n,
          (v) => applied.push(v),
        ),
      );
    expect(applied).toEqual([1, 2, 3]);
  });

  it("a stale load that fails rejects without touching the newer one", async () => {
    const run = await mount();
    const old = deferred<string>();
    const applied: string[] = [];
    const stale = run(
      () => old.promise,
      (v) => applied.push(v),
    );
    await act(() =>
      run(
        async () => "fresh",
        (v) => applied.push(v),
      ),
    );
    old.reject(new Error("gone"));
    await expect(stale).rejects.toThrow("gone");
    expect(applied).toEqual(["fresh"]);
  });
});

describe("the component's life", () => {
  it("returns the same function on every render", async () => {
    const first = await mount();
    await act(async () => page.root.render(createElement(Probe)));
    expect(seen.length).toBeGreaterThan(1);
    expect(new Set(seen).size).toBe(1);
    expect(seen[seen.length - 1]).toBe(first);
  });

  it("ignores a result that arrives after unmount", async () => {
    const run = await mount();
    const load = deferred<string>();
    const applied: string[] = [];
    const pending = run(
      () => load.promise,
      (v) => applied.push(v),
    );
    await act(async () => page.root.unmount());
    load.resolve("late");
    await pending;
    expect(applied).toEqual([]);
  });

  it("applies nothing from a load started after unmount", async () => {
    const run = await mount();
    await act(async () => page.root.unmount());
    const applied: string[] = [];
    await run(
      async () => "after",
      (v) => applied.push(v),
    );
    expect(applied).toEqual([]);
  });
});
