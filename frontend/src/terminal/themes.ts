// The terminal's colours in the page's dark and light themes, and what the daemon is told of
// them: a program that asks its terminal for its colours picks a light or a dark look from the
// answer, which the daemon gives on the terminal's behalf (see colorQueries.ts).

export const DARK_THEME = {
  background: "#0c0a09",
  cursor: "#fb923c",
  selectionBackground: "rgb(251 146 60 / 35%)",
  scrollbarSliderBackground: "rgb(168 162 158 / 18%)",
  scrollbarSliderHoverBackground: "rgb(168 162 158 / 32%)",
  scrollbarSliderActiveBackground: "rgb(251 146 60 / 45%)",
};

export const LIGHT_THEME = {
  background: "#fbfaf8",
  foreground: "#1c1917",
  cursor: "#c2410c",
  cursorAccent: "#fbfaf8",
  selectionBackground: "rgb(234 88 12 / 25%)",
  black: "#1c1917",
  white: "#78716c",
  brightWhite: "#57534e",
  yellow: "#a16207",
  brightYellow: "#854d0e",
  green: "#15803d",
  brightGreen: "#166534",
  cyan: "#0e7490",
  brightCyan: "#155e75",
  scrollbarSliderBackground: "rgb(87 83 78 / 22%)",
  scrollbarSliderHoverBackground: "rgb(87 83 78 / 36%)",
  scrollbarSliderActiveBackground: "rgb(234 88 12 / 45%)",
};

// The session cards' text colour in the dark theme (the Shellpad's is brighter).
export const CARD_FOREGROUND = "#d6d3d1";

const LIGHT_QUERY = "(prefers-color-scheme: light)";

export function lightQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(LIGHT_QUERY) : null;
}

export function prefersLight(): boolean {
  return lightQuery()?.matches ?? false;
}

export function terminalTheme(light: boolean, foreground: string) {
  return light ? LIGHT_THEME : { ...DARK_THEME, foreground };
}

export interface TerminalColors {
  foreground: string;
  background: string;
  cursor: string;
  palette: string[]; // the 16 ANSI colours, black to bright white
}

const PALETTE_NAMES = [
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;

// xterm.js's own ANSI colours, for the entries a theme leaves to it.
const XTERM_PALETTE = [
  "#2e3436",
  "#cc0000",
  "#4e9a06",
  "#c4a000",
  "#3465a4",
  "#75507b",
  "#06989a",
  "#d3d7cf",
  "#555753",
  "#ef2929",
  "#8ae234",
  "#fce94f",
  "#729fcf",
  "#ad7fa8",
  "#34e2e2",
  "#eeeeec",
];

// What a session card draws with in the given theme.
export function cardColors(light: boolean): TerminalColors {
  const theme: Record<string, string> = terminalTheme(light, CARD_FOREGROUND);
  return {
    foreground: theme.foreground!,
    background: theme.background!,
    cursor: theme.cursor!,
    palette: PALETTE_NAMES.map((name, i) => theme[name] ?? XTERM_PALETTE[i]!),
  };
}
