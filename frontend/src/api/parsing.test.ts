// @vitest-environment node
// What the Cockpit accepts from the daemon's list, status and event replies.
import { describe, expect, it } from "vitest";
import { DEFAULT_RELAY_BROKER_URL, brokerHost } from "../config";
import { eventReloadsSessions } from "./events";
import { INITIAL_RELAY_STATUS, isBrokerMode, mergeRelayStatus } from "./relay";
import { parseSessionList } from "./sessions";

describe("parseSessionList", () => {
  const a = { id: "a", name: "A", created_at: 2 };
  const b = { id: "b", name: "B", created_at: 1 };
  it.each([
    { name: "null (no sessions)", body: null, want: [] },
    { name: "an object", body: { sessions: [a] }, want: [] },
    { name: "a string", body: "[]", want: [] },
    { name: "an array, oldest first", body: [a, b], want: ["b", "a"] },
    {
      name: "entries without an ID are left out",
      body: [a, null, 7, { name: "x" }, { id: "" }],
      want: ["a"],
    },
  ])("$name", ({ body, want }) => {
    expect(parseSessionList(body).map((s) => s.id)).toEqual(want);
  });
});

describe("mergeRelayStatus", () => {
  it("takes the members it knows, with their types", () => {
    const merged = mergeRelayStatus(INITIAL_RELAY_STATUS, {
      active_sessions: 2,
      broker_url: "https://relay.example",
      connected: true,
      device_id: "dev_1",
      device_name: "my-mac",
      enabled: true,
      mode: "remote_relayed",
      paired: true,
      revoked: true,
      revoked_note: "revoked by the broker",
    });
    expect(merged).toEqual({
      broker_url: "https://relay.example",
      connected: true,
      device_id: "dev_1",
      device_name: "my-mac",
      enabled: true,
      mode: "remote_relayed",
      revoked: true,
    });
  });

  it.each([null, [], "text", 3])("keeps the previous status for %j", (body) => {
    expect(mergeRelayStatus(INITIAL_RELAY_STATUS, body)).toBe(INITIAL_RELAY_STATUS);
  });

  it("keeps previous values where a member has the wrong type", () => {
    const merged = mergeRelayStatus(INITIAL_RELAY_STATUS, {
      connected: "yes",
      mode: 1,
      device_name: "pc",
    });
    expect(merged).toEqual({ ...INITIAL_RELAY_STATUS, device_name: "pc" });
  });
});

describe("isBrokerMode", () => {
  it.each([
    { mode: "local_direct", host: "127.0.0.1:9090", want: false },
    { mode: "remote_relayed", host: "127.0.0.1:9090", want: false },
    { mode: "cloud_sandbox", host: "127.0.0.1:9090", want: true },
    { mode: "local_direct", host: brokerHost(DEFAULT_RELAY_BROKER_URL), want: true },
  ])("$mode on $host", ({ mode, host, want }) => {
    expect(isBrokerMode({ ...INITIAL_RELAY_STATUS, mode }, host)).toBe(want);
  });
});

describe("eventReloadsSessions", () => {
  it.each([
    ['{"type":"state_change","data":{}}', true],
    ['{"type":"session_created","data":{}}', true],
    ['{"type":"session_deleted","data":{"session_id":"x"}}', true],
    ['{"type":"task_updated","data":{}}', false],
    ['{"type":"account_switched"}', false],
    ["not json", false],
    ["null", false],
    ['["state_change"]', false],
  ])("%s -> %s", (message, want) => {
    expect(eventReloadsSessions(message)).toBe(want);
  });
});
