// The coloured dot of a session's state.
import type { SessionInfo } from "../api/types";
import { stateTone } from "../logic/sessionState";

export function StateDot({ session }: { session: SessionInfo }) {
  const { tone, pulse } = stateTone(session);
  return (
    <span
      className={`state-dot tone-${tone}${pulse ? " dot-pulse" : ""}`}
      data-tone={tone}
      aria-hidden="true"
    />
  );
}
