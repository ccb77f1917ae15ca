import { describe, expect, it } from "vitest";
import { daemonAnswers } from "./colorQueries";
import { cardColors } from "./themes";

describe("the colour questions the emulator leaves to the daemon", () => {
  // Exactly the questions the daemon answers: any other form (a change of colour, a mix, a
  // list beyond its bound) is the emulator's, so every question gets one answer.
  it.each([
    { ident: 11, data: "?", daemon: true },
    { ident: 10, data: "?", daemon: true },
    { ident: 12, data: "?", daemon: true },
    { ident: 11, data: "rgb:ff/ff/ff", daemon: false },
    { ident: 10, data: "?;?", daemon: false },
    { ident: 4, data: "1;?", daemon: true },
    { ident: 4, data: "0;?;15;?;255;?", daemon: true },
    { ident: 4, data: "256;?", daemon: false },
    { ident: 4, data: "1;?;2;#ffffff", daemon: false },
    { ident: 4, data: "1;rgb:00/00/00", daemon: false },
    { ident: 4, data: "1;?;", daemon: false },
    { ident: 4, data: "1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?;9;?;10;?;11;?", daemon: true },
    { ident: 4, data: "1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?;9;?;10;?;11;?;12;?", daemon: false },
    { ident: 104, data: "", daemon: false },
  ])("OSC $ident;$data → daemon: $daemon", ({ ident, data, daemon }) => {
    expect(daemonAnswers(ident, data)).toBe(daemon);
  });
});

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

describe("the colours reported for the session cards", () => {
  it.each([true, false])("are well formed, with a background of its theme (light: %s)", (light) => {
    const colors = cardColors(light);
    const all = [colors.foreground, colors.background, colors.cursor, ...colors.palette];
    expect(colors.palette).toHaveLength(16);
    for (const c of all) expect(c).toMatch(/^#[0-9a-f]{6}$/);
    // Text stands out from its background, dark on light or light on dark.
    expect(luminance(colors.background) > 0.5).toBe(light);
    expect(luminance(colors.foreground) > 0.5).toBe(!light);
  });
});
