// The start of a phone's terminal: the PC streams a session's output only from the moment it is
// selected, so the phone first draws the end of the screen the session list reported (plain
// text, the last few hundred bytes), dimmed, and the live output carries on after it.

const LEADING_BROKEN = /^\uFFFD+/;
// Control characters other than the line feed and tab, which the text should not hold anyway.
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f]/g;

export function recentScreenText(snippet: string): string {
  // The snippet is cut from a longer text and may begin in the middle of a character.
  const text = snippet.replace(LEADING_BROKEN, "").replace(CONTROL, "");
  if (text.trim() === "") return "";
  return `\x1b[2m${text.replace(/\n/g, "\r\n")}\x1b[22m`;
}
