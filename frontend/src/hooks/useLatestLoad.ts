// "Newest load wins": views reload their data on a timer, after every change and on events, so
// loads overlap, and a reply that arrives late must not undo what a newer one showed.
import { useCallback, useEffect, useRef } from "react";

// Runs `load` and hands its result to `apply`, unless another load was started through the same
// function meanwhile or the component has gone away. A load that throws rejects the returned
// promise and applies nothing.
export type LatestLoad = <T>(load: () => Promise<T>, apply: (value: T) => void) => Promise<void>;

// The function is the same for the component's whole life, so it can sit in effect dependencies.
// Each call of the hook keeps its own count: loads of different things do not cancel each other.
export function useLatestLoad(): LatestLoad {
  const generation = useRef(0);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current += 1; // whatever is still on its way is stale
    };
  }, []);

  return useCallback(async <T>(load: () => Promise<T>, apply: (value: T) => void) => {
    const mine = ++generation.current;
    const value = await load();
    if (mounted.current && mine === generation.current) apply(value);
  }, []);
}
