// Whether the page comes from the relay broker rather than a daemon, asked of the public health
// check: until its owner has signed in the broker answers nothing else, and the page should look
// like the broker's from the start (its sign-in takes the owner's token, not a daemon's).
import { useEffect, useState } from "react";

export const BROKER_SERVICE = "tide-loom-broker";

export function isBrokerHealth(body: unknown): boolean {
  return (
    !!body && typeof body === "object" && (body as { service?: unknown }).service === BROKER_SERVICE
  );
}

export function useServedByBroker(): boolean {
  const [broker, setBroker] = useState(false);
  useEffect(() => {
    let live = true;
    fetch("/healthz", { credentials: "omit" })
      .then((res) => (res.ok ? res.json() : null))
      .then((body: unknown) => {
        if (live && isBrokerHealth(body)) setBroker(true);
      })
      .catch(() => {
        // Unreachable or not JSON: a daemon's page, or the relay status tells later.
      });
    return () => {
      live = false;
    };
  }, []);
  return broker;
}
