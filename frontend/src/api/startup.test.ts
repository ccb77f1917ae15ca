// Link sign-in: the token leaves the address bar and is held in memory.
import { beforeEach, describe, expect, it } from "vitest";
import { getToken, setToken } from "./client";
import { takeTokenFromAddress } from "./startup";

describe("takeTokenFromAddress", () => {
  beforeEach(() => setToken(""));

  const cases = [
    { address: "/?token=abc", token: "abc", taken: true, after: "/" },
    { address: "/cockpit?sso_token=sso-1#top", token: "sso-1", taken: true, after: "/cockpit" },
    { address: "/?sso_token=second&token=first", token: "first", taken: true, after: "/" },
    { address: "/?token=&sso_token=fallback", token: "fallback", taken: true, after: "/" },
    {
      address: "/a/b?token=%20spaced%2Bplus%20&x=1",
      token: "spaced+plus",
      taken: true,
      after: "/a/b",
    },
    { address: "/view?x=1", token: "", taken: false, after: "/view?x=1" },
    { address: "/?code=0123abcd", token: "", taken: false, after: "/" },
    { address: "/?code=0123abcd&token=tk", token: "tk", taken: true, after: "/" },
  ];

  it.each(cases)("$address", ({ address, token, taken, after }) => {
    window.history.replaceState(null, "", address);
    const lengthBefore = window.history.length;

    expect(takeTokenFromAddress()).toBe(taken);

    expect(getToken()).toBe(token);
    const { pathname, search, hash } = window.location;
    expect(pathname + search + hash).toBe(after);
    // Replaced, not pushed: the token stays out of the history too.
    expect(window.history.length).toBe(lengthBefore);
  });
});
