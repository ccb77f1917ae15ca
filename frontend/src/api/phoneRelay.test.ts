// The phone's relay socket and the terminals on it: messages paced under the broker's limit, the
// socket's state and close reasons, and a terminal's link that selects its session, types and
// sizes through the socket and selects again whenever the socket or the PC comes back.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { relayTerminalTransport } from "../terminal/relayTransport";
import type { TerminalLinkEvents } from "../terminal/transport";
import { MessagePacer } from "./messagePacer";
import { PhoneRelay, type RelaySocket } from "./phoneRelay";

class FakeSocket implements RelaySocket {
  binaryType: BinaryType = "blob";
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  sent: string[] = [];
  closedWith: number | null = null;
  send(data: string) {
    this.sent.push(data);
  }
  close(code?: number) {
    this.closedWith = code ?? 1005;
    this.readyState = 3;
  }
  opens() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  says(data: string | ArrayBuffer) {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
  ends(code: number) {
    this.readyState = 3;
    this.onclose?.(new CloseEvent("close", { code }));
  }
}

const sentTypes = (s: FakeSocket) => s.sent.map((m) => JSON.parse(m) as Record<string, unknown>);

describe("MessagePacer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends at most its share a window, in order, and the rest as windows open", () => {
    const delivered: { message: string; at: number }[] = [];
    const pacer = new MessagePacer(
      (message) => delivered.push({ message, at: Date.now() }),
      60,
      1000,
      () => Date.now(),
    );
    const start = Date.now();
    const messages = Array.from({ length: 150 }, (_, i) => `m${i}`);
    for (const m of messages) expect(pacer.push(m)).toBe(true);
    expect(delivered).toHaveLength(60);
    expect(pacer.waiting).toBe(90);
    vi.advanceTimersByTime(1000);
    expect(delivered).toHaveLength(120);
    vi.advanceTimersByTime(1000);
    expect(delivered.map((d) => d.message)).toEqual(messages);
    // Any second holds at most two windows' worth.
    for (const d of delivered) {
      const within = delivered.filter((e) => e.at >= d.at && e.at < d.at + 1000).length;
      expect(within).toBeLessThanOrEqual(120);
    }
    expect(delivered[delivered.length - 1].at - start).toBe(2000);
  });

  it("drops what waits when cleared", () => {
    const delivered: string[] = [];
    const pacer = new MessagePacer(
      (m) => delivered.push(m),
      1,
      1000,
      () => Date.now(),
    );
    pacer.push("a");
    pacer.push("b");
    pacer.clear();
    vi.advanceTimersByTime(5000);
    expect(delivered).toEqual(["a"]);
  });
});

describe("PhoneRelay", () => {
  let sockets: FakeSocket[];
  let relay: PhoneRelay;
  const last = () => sockets[sockets.length - 1];

  beforeEach(() => {
    sockets = [];
    relay = new PhoneRelay("dev-1", (id) => {
      expect(id).toBe("dev-1");
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    });
  });

  it("reports its state, the PC's status, records and output; sends only while open", () => {
    const states: string[] = [];
    const messages: unknown[] = [];
    const output: number[][] = [];
    relay.subscribe({
      state: (s) => states.push(`${s.phase}/${s.online}`),
      message: (m) => messages.push(m),
      output: (b) => output.push([...b]),
    });
    expect(relay.send('{"type":"ping"}')).toBe(false);
    relay.open();
    relay.open(); // one socket at a time
    expect(sockets).toHaveLength(1);
    expect(last().binaryType).toBe("arraybuffer");
    last().opens();
    last().says('{"online":true,"type":"device_status"}');
    last().says(new Uint8Array([0xed, 0x95]).buffer); // half of "한"
    last().says("not a record");
    expect(relay.send('{"type":"ping"}')).toBe(true);
    expect(last().sent).toEqual(['{"type":"ping"}']);
    expect(states).toEqual(["connecting/null", "open/null", "open/true"]);
    expect(messages).toEqual([{ type: "device_status", online: true }]);
    expect(output).toEqual([[0xed, 0x95]]);
  });

  it.each([
    { name: "revoked", code: 4003, opened: true, action: "gone" },
    { name: "dropped", code: 1006, opened: true, action: "retry" },
    { name: "refused at the upgrade", code: 1006, opened: false, action: "retry" },
    { name: "too many messages", code: 4029, opened: true, action: "manual" },
  ])("a socket $name closes with its reason, and can be opened again", (c) => {
    relay.open();
    if (c.opened) {
      last().opens();
      last().says('{"online":true,"type":"device_status"}');
    }
    last().ends(c.code);
    expect(relay.state.phase).toBe("closed");
    expect(relay.state.online).toBe(null);
    expect(relay.state.closed?.action).toBe(c.action);
    expect(relay.isOpen()).toBe(false);
    relay.open();
    expect(sockets).toHaveLength(2);
    last().opens();
    expect(relay.state.closed).toBe(null);
  });

  it("ends for good: the socket is closed normally and nothing is reported after", () => {
    const state = vi.fn();
    relay.subscribe({ state });
    relay.open();
    last().opens();
    state.mockClear();
    const socket = last();
    relay.end();
    expect(socket.closedWith).toBe(1000);
    socket.ends(1000);
    relay.open();
    expect(sockets).toHaveLength(1);
    expect(state).not.toHaveBeenCalled();
  });
});

describe("relayTerminalTransport", () => {
  let sockets: FakeSocket[];
  let relay: PhoneRelay;
  const last = () => sockets[sockets.length - 1];
  const flush = () => new Promise<void>((resolve) => queueMicrotask(resolve));

  const recorder = () => {
    const seen: string[] = [];
    const events: TerminalLinkEvents = {
      opened: () => seen.push("opened"),
      screen: (data, first, resync) => seen.push(`screen:${first}:${resync}:${data}`),
      output: (data) => seen.push(`output:${typeof data === "string" ? data : [...data]}`),
      closed: (comeBack) => seen.push(`closed:${comeBack}`),
    };
    return { seen, events };
  };

  beforeEach(() => {
    sockets = [];
    relay = new PhoneRelay("dev-1", () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    });
  });

  it("selects its session, draws the recent screen, then types, sizes and shows output", async () => {
    relay.open();
    last().opens();
    const { seen, events } = recorder();
    const link = relayTerminalTransport(relay, "s-1", "$ ").connect(events);
    expect(seen).toEqual([]); // never inside connect()
    expect(link.isOpen()).toBe(false);
    await flush();
    expect(seen).toEqual(["screen:true:false:\x1b[2m$ \x1b[22m", "opened"]);
    expect(link.isOpen()).toBe(true);

    expect(link.sendInput("ls\r")).toBe(true);
    expect(link.sendInput(new Uint8Array([0x1b]))).toBe(false);
    expect(link.sendSize({ cols: 43, rows: 30 })).toBe(true);
    last().says(new Uint8Array([0x41]).buffer);
    expect(sentTypes(last())).toEqual([
      { type: "select_session", session_id: "s-1" },
      { type: "terminal_input", data: "ls\r" },
      { type: "resize", cols: 43, rows: 30 },
    ]);
    expect(seen.slice(2)).toEqual(["output:65"]);

    link.close();
    last().says(new Uint8Array([0x42]).buffer);
    expect(link.isOpen()).toBe(false);
    expect(seen).toHaveLength(3);
  });

  it("opens the relay if it is closed, and waits for it", async () => {
    const { seen, events } = recorder();
    relayTerminalTransport(relay, "s-1").connect(events);
    await flush();
    expect(sockets).toHaveLength(1);
    expect(seen).toEqual([]);
    last().opens();
    expect(seen).toEqual(["opened"]);
    expect(sentTypes(last())).toEqual([{ type: "select_session", session_id: "s-1" }]);
  });

  it.each([
    {
      name: "the socket is opened again after a drop",
      comeBack: () => {
        last().ends(1006);
        relay.open();
        last().opens();
      },
    },
    {
      name: "the PC reconnects to the broker",
      comeBack: () => {
        last().says('{"online":false,"type":"device_status"}');
        last().says('{"online":true,"type":"device_status"}');
      },
    },
  ])("selects its session again, at its size, when $name", async ({ comeBack }) => {
    relay.open();
    last().opens();
    last().says('{"online":true,"type":"device_status"}');
    const { seen, events } = recorder();
    const link = relayTerminalTransport(relay, "s-1").connect(events);
    await flush();
    link.sendSize({ cols: 40, rows: 20 });
    comeBack();
    expect(sentTypes(last()).slice(-2)).toEqual([
      { type: "select_session", session_id: "s-1" },
      { type: "resize", cols: 40, rows: 20 },
    ]);
    // The terminal carries on: it is not told of a close, nor opened twice.
    expect(seen).toEqual(["opened"]);
    expect(link.isOpen()).toBe(true);
  });
});
