// @vitest-environment node
// The account cards: status colours, the usage bar and line, the reset line and the list reply.
import { describe, expect, it } from "vitest";
import {
  parseAccountList,
  parseClaudeStatus,
  providerInitial,
  resetText,
  statusTone,
  usageBar,
  usageText,
} from "./accounts";

describe("usageBar", () => {
  it.each([
    { requests: 0, status: "HEALTHY", percent: 0, tone: "accent" },
    { requests: 42, status: "HEALTHY", percent: 42, tone: "accent" },
    { requests: 100, status: "HEALTHY", percent: 100, tone: "accent" },
    { requests: 215, status: "HEALTHY", percent: 100, tone: "accent" },
    { requests: 12, status: "EXHAUSTED", percent: 12, tone: "amber" },
    { requests: 12, status: "", percent: 12, tone: "amber" },
    { requests: 12, status: "healthy", percent: 12, tone: "amber" },
    { requests: -5, status: "HEALTHY", percent: 0, tone: "accent" },
    { requests: Number.NaN, status: "HEALTHY", percent: 0, tone: "accent" },
  ])("$requests requests, $status", ({ requests, status, percent, tone }) => {
    expect(usageBar({ requests_used: requests, status })).toEqual({ percent, tone });
  });
});

describe("statusTone", () => {
  it.each([
    ["HEALTHY", "green"],
    ["EXHAUSTED", "amber"],
    ["", "grey"],
    ["SUSPENDED", "grey"],
  ])("%s", (status, tone) => expect(statusTone(status)).toBe(tone));
});

describe("usageText", () => {
  it.each([
    { requests: 142, tokens: 382000, want: "142 reqs · 382k tokens" },
    { requests: 0, tokens: 0, want: "0 reqs · 0k tokens" },
    { requests: 3, tokens: 1499, want: "3 reqs · 1k tokens" },
    { requests: 3, tokens: 1500, want: "3 reqs · 2k tokens" },
  ])("$want", ({ requests, tokens, want }) => {
    expect(usageText({ requests_used: requests, tokens_used: tokens })).toBe(want);
  });
});

describe("resetText", () => {
  const iso = (d: Date) => d.toISOString();
  it.each([
    { at: undefined, want: "한도 정상" },
    { at: 0, want: "한도 정상" },
    { at: 1_700_000_000, want: "리셋: 2023-11-14T22:13:20.000Z" },
  ])("$at", ({ at, want }) => expect(resetText(at, iso)).toBe(want));
});

describe("providerInitial", () => {
  it.each([
    ["Claude", "C"],
    ["antigravity", "A"],
    ["  grok", "G"],
    ["", "?"],
    ["한글", "한"],
  ])("%j", (provider, want) => expect(providerInitial(provider)).toBe(want));
});

describe("parseAccountList", () => {
  it.each([
    {
      name: "null accounts (an empty pool)",
      body: { accounts: null, auto_switch_enabled: false },
      ids: [],
      flag: false,
    },
    { name: "not an object", body: "x", ids: [], flag: undefined },
    {
      name: "a flag that is not boolean is not taken",
      body: { accounts: [], auto_switch_enabled: "true" },
      ids: [],
      flag: undefined,
    },
    {
      name: "entries without an ID left out",
      body: { accounts: [{ id: "a" }, { name: "n" }, 3] },
      ids: ["a"],
      flag: undefined,
    },
  ])("$name", ({ body, ids, flag }) => {
    const { accounts, autoSwitch } = parseAccountList(body);
    expect(accounts.map((a) => a.id)).toEqual(ids);
    expect(autoSwitch).toBe(flag);
  });

  it("keeps a reset time only when it is set", () => {
    const { accounts } = parseAccountList({
      accounts: [
        { id: "a", rate_limit_reset_at: 1_700_000_000, active: true },
        { id: "b", active: "yes" },
        { id: "c", active: true, sample: true },
      ],
    });
    // A sample is never the account in use, whatever the record says.
    expect(accounts[2]).toMatchObject({ active: false, sample: true });
    expect(accounts[0].rate_limit_reset_at).toBe(1_700_000_000);
    expect(accounts[0].active).toBe(true);
    expect(accounts[1].rate_limit_reset_at).toBeUndefined();
    expect(accounts[1].active).toBe(false);
  });
});

describe("parseClaudeStatus", () => {
  it.each([
    { body: null, want: null },
    { body: [], want: null },
    {
      body: { loggedIn: false, message: "m" },
      want: { loggedIn: false, message: "m", installed: true },
    },
    {
      body: { loggedIn: false, installed: false, message: "없음" },
      want: { loggedIn: false, message: "없음", installed: false },
    },
    {
      body: { loggedIn: true, subscriptionType: "max", orgName: "", authMethod: 5 },
      want: { loggedIn: true, subscriptionType: "max", installed: true },
    },
  ])("$body", ({ body, want }) => expect(parseClaudeStatus(body)).toEqual(want));
});
