// Socket address and offered subprotocols.
import { afterEach, describe, expect, it } from "vitest";
import { setToken } from "./client";
import { socketProtocols, socketUrl } from "./socket";

describe("socket helper", () => {
  afterEach(() => setToken(""));

  it("connects to the page's own host over ws: when the page came over http", () => {
    expect(socketUrl("/ws/events")).toBe(`ws://${window.location.host}/ws/events`);
  });

  const cases = [
    { token: "", want: ["tide-loom-v1"] },
    { token: "abc123", want: ["tide-loom-v1", "auth-abc123"] },
    { token: "a b/c+d=", want: ["tide-loom-v1", "auth-a%20b%2Fc%2Bd%3D"] },
  ];

  it.each(cases)("token '$token' offers $want", ({ token, want }) => {
    setToken(token);
    expect(socketProtocols()).toEqual(want);
  });
});
