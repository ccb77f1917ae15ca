import { afterEach, describe, expect, it } from "vitest";
import { CARD_LOOK, TerminalController, type ConnectionState } from "./TerminalController";
import type { TerminalLinkEvents, TerminalTransport } from "./transport";

// A transport whose links the test opens and closes by hand.
function fakeTransport() {
  const links: { events: TerminalLinkEvents; closed: boolean }[] = [];
  const transport: TerminalTransport = {
    connect(events) {
      const entry = { events, closed: false };
      links.push(entry);
      return {
        isOpen: () => !entry.closed,
        sendInput: () => !entry.closed,
        sendSize: () => !entry.closed,
        close: () => {
          entry.closed = true;
        },
      };
    },
  };
  return { transport, links };
}

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("a viewer let go for falling behind", () => {
  afterEach(() => setVisibility("visible"));

  it.each([
    { pausedMeanwhile: false, links: 2, last: "connecting" },
    { pausedMeanwhile: true, links: 1, last: "paused" },
  ])(
    "comes back when the page is seen again unless paused meanwhile ($pausedMeanwhile)",
    ({ pausedMeanwhile, links, last }) => {
      const { transport, links: made } = fakeTransport();
      const states: ConnectionState[] = [];
      const c = new TerminalController(transport, CARD_LOOK, (s) => states.push(s));
      c.reconnect();
      made[0]!.events.opened();
      setVisibility("hidden");
      made[0]!.events.closed(true);
      expect(made).toHaveLength(1); // nobody can see it: it waits
      if (pausedMeanwhile) c.pause();
      setVisibility("visible");
      expect(made).toHaveLength(links);
      expect(states.at(-1)).toBe(last);
      if (pausedMeanwhile) {
        c.resume(); // the card is on screen again: one link, not two
        expect(made).toHaveLength(2);
      }
      c.dispose();
    },
  );
});
