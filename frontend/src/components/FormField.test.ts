// The dialogs' fields: each label holds its words and then the one control they name, the markup
// the dialog sheet styles and the browser tests find the controls by.
import { act, createElement, type ReactElement } from "react";
import { expect, it } from "vitest";
import { INITIAL_RELAY_STATUS } from "../api/relay";
import { AccountDialog } from "./AccountDialog";
import NewAgentDialog from "./NewAgentDialog";
import { INITIAL_DRAFT } from "./newAgentDefaults";
import PairingDialog from "./PairingDialog";
import SignInDialog from "./SignInDialog";
import { EMPTY_TASK, TaskDialog } from "./TaskDialog";
import { mountPerTest } from "../testing/mount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const page = mountPerTest();
const none = () => {};
const nothing = async () => {};

it.each<{ dialog: string; element: ReactElement; fields: string[] }>([
  {
    dialog: "account",
    element: createElement(AccountDialog, { onClose: none, onSubmit: nothing }),
    fields: ["제공자 (Provider):SELECT", "계정 식별 이름:INPUT", "API Key 또는 OAuth Token:INPUT"],
  },
  {
    dialog: "new agent",
    element: createElement(NewAgentDialog, {
      draft: INITIAL_DRAFT,
      onDraft: none,
      onClose: none,
      onStarted: none,
    }),
    fields: [
      "에이전트 이름:INPUT",
      "역할 (Persona):SELECT",
      "실행할 CLI 명령어:SELECT",
      "작업 폴더 (저장소):SELECT",
      "초기 작업 지시 (선택):TEXTAREA",
    ],
  },
  {
    dialog: "new task",
    element: createElement(TaskDialog, {
      mode: "create",
      initial: EMPTY_TASK,
      onClose: none,
      onSubmit: nothing,
    }),
    fields: ["태스크 제목:INPUT", "담당 역할 (Role):SELECT", "상세 작업 설명:TEXTAREA"],
  },
  {
    dialog: "task edit",
    element: createElement(TaskDialog, {
      mode: "edit",
      initial: EMPTY_TASK,
      onClose: none,
      onSubmit: nothing,
    }),
    fields: [
      "태스크 제목:INPUT",
      "담당 역할 (Role):SELECT",
      "상태 (Column):SELECT",
      "상세 작업 설명:TEXTAREA",
    ],
  },
  {
    dialog: "pairing",
    element: createElement(PairingDialog, {
      relay: INITIAL_RELAY_STATUS,
      brokerMode: false,
      pin: null,
      pinBusy: false,
      onNewPin: none,
      onClose: none,
      reloadRelay: nothing,
    }),
    fields: ["웹에서 발급받은 6자리 PIN 코드:INPUT"],
  },
  {
    dialog: "sign-in",
    element: createElement(SignInDialog, {
      onClose: none,
      onSignedIn: none,
      onSignedOut: none,
      onPairWithPin: none,
    }),
    fields: ["내 PC 데스크톱 앱 액세스 토큰 (선택):INPUT"],
  },
])("the $dialog dialog labels each of its controls", async ({ element, fields }) => {
  await act(async () => page.root.render(element));
  const labels = Array.from(page.host.querySelectorAll("label.field"));
  const shown = labels.map((label) => {
    const [words, control, ...rest] = Array.from(label.children);
    expect(rest).toEqual([]);
    expect(words.outerHTML).toBe(`<span class="field-label">${words.textContent}</span>`);
    return `${words.textContent}:${control.tagName}`;
  });
  expect(shown).toEqual(fields);
  expect(page.host.querySelectorAll(".field-label")).toHaveLength(fields.length);
});
