// Local time as hours and minutes for the device frames' status bar, refreshed every second.
import { useEffect, useState } from "react";
import { CLOCK_TICK_MS } from "../config";

export function formatClock(d: Date): string {
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function useClock(): string {
  const [clock, setClock] = useState("12:00");
  useEffect(() => {
    const tick = () => setClock(formatClock(new Date()));
    tick();
    const timer = window.setInterval(tick, CLOCK_TICK_MS);
    return () => window.clearInterval(timer);
  }, []);
  return clock;
}
