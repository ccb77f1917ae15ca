// The coloured dot of a session's state.
import type { SessionInfo } from "../api/types";
import { dotTone } from "../logic/sessionState";

export function StateDot({ session }: { session: SessionInfo }) {
  const { tone, pulse } = dotTone(session);
  return (
    <span
      className={`state-dot dot-${tone}${pulse ? " dot-pulse" : ""}`}
      data-tone={tone}
      aria-hidden="true"
    />
  );
}
