// The state and status colours: every tone the views can ask for is defined once, in the sheet
// that every page loads (the cockpit's cards and the lazily loaded views share them).
import { readFileSync } from "node:fs";
import { expect, it } from "vitest";
import { statusTone, usageBar } from "./logic/accounts";
import { stateTone } from "./logic/sessionState";
import { session } from "./testing/fixtures";

const sheet = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");
const SHEETS = {
  "styles.css": sheet("./styles.css"),
  "components/workspace.css": sheet("./components/workspace.css"),
  "components/dialogs.css": sheet("./components/dialogs.css"),
  "components/shellpad.css": sheet("./components/shellpad.css"),
};

const STATES = ["running", "waiting_approval", "waiting_auth", "error", "done", "paused"];
const tones = new Set<string>([
  ...STATES.map((state) => stateTone(session({ state })).tone),
  ...["HEALTHY", "EXHAUSTED", ""].map(statusTone),
  ...["HEALTHY", "EXHAUSTED"].map((status) => usageBar({ requests_used: 1, status }).tone),
]);

it.each([...tones])("tone-%s is defined once, in styles.css", (tone) => {
  const where = Object.entries(SHEETS).flatMap(([name, css]) =>
    (css.match(new RegExp(`^\\.tone-${tone} \\{`, "gm")) ?? []).map(() => name),
  );
  expect(where).toEqual(["styles.css"]);
});

it("no sheet colours badges, dots or bars by a class of its own", () => {
  const own =
    /^\.(badge|dot|fill)-(blue|amber|purple|green|red|grey|accent|running|waiting_approval|error|done)\b/m;
  for (const css of Object.values(SHEETS)) expect(css).not.toMatch(own);
});
