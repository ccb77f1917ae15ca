// A rendering failure shows the error screen instead of an empty page.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { ErrorScreen } from "./ErrorScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
// React in development mode re-dispatches caught render errors as window errors; they are the
// point of these tests, not failures.
const swallow = (event: ErrorEvent) => event.preventDefault();
beforeEach(() => {
  window.addEventListener("error", swallow);
  host = document.createElement("div");
  document.body.appendChild(host);
  // React reports caught errors on the console; they are expected here.
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  window.removeEventListener("error", swallow);
  host.remove();
  vi.restoreAllMocks();
});

function Broken({ error }: { error: unknown }): never {
  throw error;
}

it.each([
  {
    name: "an error with a message",
    error: new Error("session list broke"),
    shown: "session list broke",
  },
  { name: "an error without one", error: new Error(""), shown: "알 수 없는 렌더링 에러" },
  { name: "something thrown that is not an error", error: "plain words", shown: "plain words" },
])("$name", async ({ error, shown }) => {
  const root = createRoot(host);
  await act(async () => {
    root.render(createElement(ErrorScreen, null, createElement(Broken, { error })));
  });
  expect(host.querySelector("h1")?.textContent).toBe("TideLoom 로드 중 예외가 발생했습니다");
  expect(host.querySelector(".error-message")?.textContent).toBe(shown);
  const buttons = Array.from(host.querySelectorAll("button, a")).map((b) => b.textContent);
  expect(buttons).toEqual(["새로고침", "홈페이지 로그인"]);
  expect(host.querySelector("a")?.getAttribute("href")).toMatch(/^https:\/\/.+\/api\/agents\/sso$/);
  await act(async () => root.unmount());
});

it("shows its children while they render", async () => {
  const root = createRoot(host);
  await act(async () => {
    root.render(createElement(ErrorScreen, null, createElement("p", null, "fine")));
  });
  expect(host.textContent).toBe("fine");
  await act(async () => root.unmount());
});
