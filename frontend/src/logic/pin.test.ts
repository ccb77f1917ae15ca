// @vitest-environment node
// PINs of the pairing dialog and the words of a failed pairing.
import { describe, expect, it } from "vitest";
import { pairFailureMessage, pinFromReply } from "./pin";

describe("pinFromReply", () => {
  it.each([
    { name: "the broker's PIN", ok: true, body: { pin: " 123-456 " }, text: "", want: { ok: true, pin: "123-456" } },
    { name: "a numeric PIN", ok: true, body: { pin: 123456 }, text: "", want: { ok: true, pin: "123456" } },
    {
      name: "failure status with the broker's detail",
      ok: false,
      body: { detail: "relay broker unreachable" },
      text: "",
      want: { ok: false, detail: "relay broker unreachable" },
    },
    { name: "failure status, plain text", ok: false, body: undefined, text: "bad gateway\n", want: { ok: false, detail: "bad gateway" } },
    { name: "failure status, nothing said", ok: false, body: undefined, text: "", want: { ok: false, detail: "중계 서버가 PIN을 발급하지 않았습니다." } },
    { name: "no pin member", ok: true, body: { code: "1" }, text: "", want: { ok: false, detail: "중계 서버의 응답에 PIN이 없습니다." } },
    { name: "empty pin", ok: true, body: { pin: "" }, text: "", want: { ok: false, detail: "중계 서버의 응답에 PIN이 없습니다." } },
    { name: "null", ok: true, body: null, text: "null", want: { ok: false, detail: "중계 서버의 응답에 PIN이 없습니다." } },
  ])("$name: never a made-up PIN", ({ ok, body, text, want }) => {
    expect(pinFromReply(ok, body, text)).toEqual(want);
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
