// Tells the daemon what the session cards draw with, when the page starts and whenever the
// system's colour preference changes, so programs started from now on ask their terminal and
// learn the theme the user sees (a light background draws Claude Code in its light look).
import { useEffect } from "react";
import { apiPostJson, finishReply } from "../api/client";
import { cardColors, lightQuery } from "./themes";

export const TERMINAL_COLORS_PATH = "/api/terminal/colors";

export function useTerminalColorsReport(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    const query = lightQuery();
    let live = true;
    let reported = "";
    const report = () => {
      const colors = cardColors(query?.matches ?? false);
      const key = JSON.stringify(colors);
      if (key === reported) return;
      reported = key;
      apiPostJson(TERMINAL_COLORS_PATH, colors, "PUT")
        .then((res) => {
          // Not taken: the next change of theme tries again.
          if (!res.ok && live && reported === key) reported = "";
          return finishReply(res);
        })
        .catch(() => {
          if (live && reported === key) reported = "";
        });
    };
    report();
    query?.addEventListener("change", report);
    return () => {
      live = false;
      query?.removeEventListener("change", report);
    };
  }, [enabled]);
}
