// @vitest-environment node
// PINs of the pairing dialog and the words of a failed pairing.
import { describe, expect, it } from "vitest";
import { SAMPLE_PIN, localPin, pairFailureMessage, pinFromReply } from "./pin";

const PIN_FORM = /^[1-9]\d\d-[1-9]\d\d$/;

describe("localPin", () => {
  it.each([
    { name: "smallest draw", draws: [0, 0], want: "100-100" },
    { name: "largest draw", draws: [0.999999, 0.9999999], want: "999-999" },
    { name: "middle", draws: [0.5, 0.25], want: "550-325" },
  ])("$name", ({ draws, want }) => {
    const queue = [...draws];
    expect(localPin(() => queue.shift()!)).toBe(want);
  });

  it("always has the form of three digits, a hyphen and three digits", () => {
    for (let i = 0; i < 200; i++) expect(localPin()).toMatch(PIN_FORM);
    expect(SAMPLE_PIN).toMatch(PIN_FORM);
  });
});

describe("pinFromReply", () => {
  const fixed = () => 0;
  it.each([
    { name: "the broker's PIN", ok: true, body: { pin: " 123-456 " }, want: "123-456" },
    { name: "a numeric PIN", ok: true, body: { pin: 123456 }, want: "123456" },
    { name: "failure status", ok: false, body: { pin: "123-456" }, want: "100-100" },
    { name: "no pin member", ok: true, body: { code: "1" }, want: "100-100" },
    { name: "empty pin", ok: true, body: { pin: "" }, want: "100-100" },
    { name: "not JSON", ok: true, body: undefined, want: "100-100" },
    { name: "null", ok: true, body: null, want: "100-100" },
  ])("$name", ({ ok, body, want }) => {
    expect(pinFromReply(ok, body, fixed)).toBe(want);
  });
});

describe("pairFailureMessage", () => {
  it.each([
    {
      name: "detail from the daemon",
      text: '{"detail":"PIN 번호는 6자리 숫자여야 합니다."}',
      want: "원격 연동 실패: PIN 번호는 6자리 숫자여야 합니다.",
    },
    {
      name: "JSON without detail",
      text: '{"error":"x"}',
      want: "원격 연동 실패: PIN 코드가 유효하지 않거나 만료되었습니다.",
    },
    {
      name: "empty detail",
      text: '{"detail":""}',
      want: "원격 연동 실패: PIN 코드가 유효하지 않거나 만료되었습니다.",
    },
    {
      name: "JSON null",
      text: "null",
      want: "원격 연동 실패: PIN 코드가 유효하지 않거나 만료되었습니다.",
    },
    { name: "plain 404 page", text: "404 page not found\n", want: "원격 연동 실패: 페어링 실패" },
    { name: "empty body", text: "", want: "원격 연동 실패: 페어링 실패" },
  ])("$name", ({ text, want }) => {
    expect(pairFailureMessage(text)).toBe(want);
  });
});
