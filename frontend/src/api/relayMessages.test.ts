// @vitest-environment node
// What a phone reads from the broker's relay socket and what it writes there: text frames as
// records, typed text cut for the broker's limit, the PC list, close codes in words, and the
// recent screen a terminal starts with.
import { describe, expect, it } from "vitest";
import { relayCloseReason } from "../logic/relayClose";
import { recentScreenText } from "../logic/recentScreen";
import { session } from "../testing/fixtures";
import { parseDeviceList } from "./brokerDevices";
import {
  INPUT_PIECE_UNITS,
  approvalMessage,
  inputMessages,
  parseRelayMessage,
  selectSessionMessage,
} from "./relayMessages";

describe("parseRelayMessage", () => {
  const older = session({ id: "a", created_at: 1, state: "running" });
  const newer = session({ id: "b", created_at: 2, state: "waiting_approval" });
  it.each([
    {
      name: "the PC online",
      text: '{"online":true,"type":"device_status"}',
      want: { type: "device_status", online: true },
    },
    {
      name: "the PC offline",
      text: '{"online":false,"type":"device_status"}',
      want: { type: "device_status", online: false },
    },
    { name: "a status without its flag", text: '{"type":"device_status"}', want: null },
    {
      name: "a session list, oldest first and without entries lacking an ID",
      text: JSON.stringify({
        type: "session_list_response",
        sessions: [newer, { name: "no id" }, older],
      }),
      want: { type: "session_list", sessions: [older, newer] },
    },
    {
      name: "a list whose waiting session carries what it asks; junk records dropped",
      text: JSON.stringify({
        approvals: {
          b: {
            tool: "",
            summary: "Continue? [y/N]",
            detail: "Continue? [y/N] ",
            source: "screen",
            since: 5,
          },
          a: { tool: 7 },
          gone: { summary: "a session not in the list" },
        },
        sessions: [newer, older],
        type: "session_list_response",
      }),
      want: {
        type: "session_list",
        sessions: [
          older,
          {
            ...newer,
            approval: {
              tool: "",
              summary: "Continue? [y/N]",
              detail: "Continue? [y/N] ",
              source: "screen",
              since: 5,
            },
          },
        ],
      },
    },
    {
      name: "no sessions (the PC sends null), with the PC's newline",
      text: '{"sessions":null,"type":"session_list_response"}\n',
      want: { type: "session_list", sessions: [] },
    },
    {
      name: "a heartbeat",
      text: '{"active_agents":3,"type":"heartbeat"}',
      want: { type: "heartbeat", activeAgents: 3 },
    },
    { name: "a pong", text: '{"type":"pong"}', want: { type: "pong" } },
    {
      name: "the broker's complaint",
      text: '{"detail":"PC가 오프라인입니다.","type":"error"}',
      want: { type: "error", detail: "PC가 오프라인입니다." },
    },
    { name: "a kind this page does not know", text: '{"type":"news"}', want: null },
    { name: "not JSON", text: "root@pc:~# ", want: null },
    { name: "not an object", text: '["device_status"]', want: null },
  ])("$name", ({ text, want }) => {
    expect(parseRelayMessage(text)).toEqual(want);
  });
});

describe("the phone's messages", () => {
  it("select and approve name the session and the answer", () => {
    expect(JSON.parse(selectSessionMessage("s-1"))).toEqual({
      type: "select_session",
      session_id: "s-1",
    });
    expect(JSON.parse(approvalMessage(true))).toEqual({
      type: "approval_action",
      action: "approve",
    });
    expect(JSON.parse(approvalMessage(false))).toEqual({
      type: "approval_action",
      action: "reject",
    });
  });

  const joined = (messages: string[]) =>
    messages.map((m) => JSON.parse(m) as { type: string; data: string });

  it.each([
    { name: "a keystroke", data: "\r", pieces: 1 },
    { name: "exactly one piece", data: "x".repeat(INPUT_PIECE_UNITS), pieces: 1 },
    { name: "one unit over", data: "x".repeat(INPUT_PIECE_UNITS + 1), pieces: 2 },
    // Control characters are escaped to six bytes each: still under the broker's 64 KiB.
    { name: "a paste of control characters", data: "\x01".repeat(20_000), pieces: 3 },
    { name: "Hangul", data: "한".repeat(INPUT_PIECE_UNITS * 2), pieces: 2 },
  ])("typing $name goes out whole, in $pieces piece(s) under 64 KiB", ({ data, pieces }) => {
    const messages = inputMessages(data);
    expect(messages).toHaveLength(pieces);
    for (const m of messages) expect(new TextEncoder().encode(m).length).toBeLessThan(64 * 1024);
    const decoded = joined(messages);
    expect(decoded.every((m) => m.type === "terminal_input")).toBe(true);
    expect(decoded.map((m) => m.data).join("")).toBe(data);
  });

  it("never cuts between the halves of a surrogate pair", () => {
    const data = "x".repeat(INPUT_PIECE_UNITS - 1) + "😀".repeat(3);
    const pieces = joined(inputMessages(data)).map((m) => m.data);
    expect(pieces[0]).toBe("x".repeat(INPUT_PIECE_UNITS - 1));
    expect(pieces.join("")).toBe(data);
    expect(pieces.every((p) => !/[\ud800-\udbff]$/.test(p))).toBe(true);
  });
});

describe("relayCloseReason", () => {
  it.each([
    { code: 4003, opened: true, action: "gone", words: /연결이 해제되었습니다/ },
    { code: 4010, opened: true, action: "retry", words: /출력을 제때 받지 못해/ },
    { code: 4029, opened: true, action: "manual", words: /너무 많은 입력/ },
    { code: 1006, opened: true, action: "retry", words: /중계 서버와의 연결이 끊어졌습니다/ },
    { code: 1001, opened: true, action: "retry", words: /중계 서버와의 연결이 끊어졌습니다/ },
    { code: 1000, opened: true, action: "manual", words: /연결이 종료되었습니다/ },
    { code: 4999, opened: true, action: "manual", words: /코드 4999/ },
    // A refused upgrade (401, 404) reads as 1006 without an open socket.
    { code: 1006, opened: false, action: "retry", words: /연결하지 못했습니다/ },
  ])("$code (opened: $opened) → $action", ({ code, opened, action, words }) => {
    const reason = relayCloseReason(code, opened);
    expect(reason.action).toBe(action);
    expect(reason.text).toMatch(words);
  });
});

describe("parseDeviceList", () => {
  it("keeps the broker's order and fills what is missing; drops what cannot be addressed", () => {
    const body = [
      { created_at: 5, id: "dev-1", name: "office", online: true, platform: "linux" },
      { id: "", name: "empty id" },
      "dev-2",
      { id: "dev-3", online: "yes" },
    ];
    expect(parseDeviceList(body)).toEqual([
      { id: "dev-1", name: "office", online: true, platform: "linux", created_at: 5 },
      { id: "dev-3", name: "", online: false, platform: "", created_at: 0 },
    ]);
    expect(parseDeviceList(null)).toEqual([]);
  });
});

describe("recentScreenText", () => {
  it.each([
    { name: "nothing", snippet: "", want: "" },
    { name: "blank lines", snippet: "\n \n", want: "" },
    {
      name: "lines, dimmed, each back at the left edge",
      snippet: "$ ls\nDo you want to proceed? [y/n] ",
      want: "\x1b[2m$ ls\r\nDo you want to proceed? [y/n] \x1b[22m",
    },
    {
      name: "a cut character at the start and stray control characters",
      snippet: "\uFFFD\uFFFDok\x1b\x07 done",
      want: "\x1b[2mok done\x1b[22m",
    },
  ])("$name", ({ snippet, want }) => {
    expect(recentScreenText(snippet)).toBe(want);
  });
});
