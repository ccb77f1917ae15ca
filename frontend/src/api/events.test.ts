// The events socket is reopened after it closes, later after each failed try, and says when it
// is back; closing it for good stops all of that.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keepSocketOpen, RECONNECT_FIRST_MS, RECONNECT_MAX_MS } from "./events";

class FakeSocket {
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((message: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  closed = false;
  close() {
    this.closed = true;
  }
  opens() {
    this.onopen?.(new Event("open"));
  }
  drops() {
    this.onclose?.(new CloseEvent("close"));
  }
}

describe("keepSocketOpen", () => {
  let sockets: FakeSocket[];
  const open = () => {
    const s = new FakeSocket();
    sockets.push(s);
    return s;
  };

  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
  });
  afterEach(() => vi.useRealTimers());

  it("reopens after a close, doubling the wait while tries fail, and reports the return", () => {
    const reopened = vi.fn();
    keepSocketOpen(open, () => {}, reopened);
    sockets[0].opens();
    expect(reopened).not.toHaveBeenCalled();

    // The daemon goes away: every try fails until the sixth.
    const waits: number[] = [];
    for (let attempt = 0; attempt < 6; attempt++) {
      sockets[sockets.length - 1].drops();
      const before = sockets.length;
      let waited = 0;
      while (sockets.length === before && waited <= RECONNECT_MAX_MS) {
        vi.advanceTimersByTime(250);
        waited += 250;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000]);
    sockets[sockets.length - 1].opens();
    expect(reopened).toHaveBeenCalledTimes(1);

    // A successful open starts the schedule over.
    sockets[sockets.length - 1].drops();
    vi.advanceTimersByTime(RECONNECT_FIRST_MS);
    expect(sockets).toHaveLength(8);
  });

  it("hands every message on and stops for good when closed", () => {
    const seen: unknown[] = [];
    const stop = keepSocketOpen(
      open,
      (m) => seen.push(m.data),
      () => {},
    );
    sockets[0].opens();
    sockets[0].onmessage?.(new MessageEvent("message", { data: "one" }));
    stop();
    expect(sockets[0].closed).toBe(true);
    sockets[0].drops(); // a late close event after the stop
    vi.advanceTimersByTime(RECONNECT_MAX_MS * 2);
    expect(sockets).toHaveLength(1);
    expect(seen).toEqual(["one"]);
  });
});
