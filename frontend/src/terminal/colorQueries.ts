// The colour questions a program asks its terminal (OSC 10, 11 and 12 for the foreground,
// background and cursor, OSC 4 for palette entries) that the daemon answers itself, from the
// colours the page reported. The daemon answers them at once, viewer or not, so the emulator
// must not answer them as well: the program would read two answers, the second one typed into
// whatever it does next.

// The same bound the daemon's scanner applies to a sequence's parameters ("4;1;?;2;?").
const PARAMETER_LIMIT = 48;

const PALETTE_QUERY = /^\d{1,3};\?(;\d{1,3};\?)*$/;

export function daemonAnswers(ident: number, data: string): boolean {
  if (ident === 10 || ident === 11 || ident === 12) return data === "?";
  if (ident !== 4) return false;
  if (`4;${data}`.length > PARAMETER_LIMIT || !PALETTE_QUERY.test(data)) return false;
  return data.split(";").every((part, i) => i % 2 === 1 || Number(part) <= 255);
}

export const COLOR_QUERY_IDENTS = [4, 10, 11, 12] as const;
