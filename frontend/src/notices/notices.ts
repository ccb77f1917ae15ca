// The page's one way of telling the user about an outcome: short notices that stack in a corner
// (failures stay until dismissed, the rest fade), and the app's own confirmation questions.
// Views call these functions; <Notices /> in the frame shows them.

export type NoticeKind = "error" | "success" | "info";

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
}

export interface ConfirmRequest {
  id: number;
  question: string;
  confirmLabel: string;
  danger: boolean;
  answer: (yes: boolean) => void;
}

interface NoticeState {
  notices: readonly Notice[];
  confirm: ConfirmRequest | null;
}

const MAX_NOTICES = 5;
const FADE_MS = 6000;

let state: NoticeState = { notices: [], confirm: null };
let nextId = 1;
const listeners = new Set<() => void>();
const pendingConfirms: ConfirmRequest[] = [];

function publish(next: NoticeState) {
  state = next;
  for (const l of listeners) l();
}

export function subscribeNotices(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function noticeState(): NoticeState {
  return state;
}

export function notify(kind: NoticeKind, text: string): number {
  const id = nextId++;
  // The same words twice in a row are shown once.
  const kept = state.notices.filter((n) => !(n.kind === kind && n.text === text));
  publish({ ...state, notices: [...kept, { id, kind, text }].slice(-MAX_NOTICES) });
  if (kind !== "error") window.setTimeout(() => dismissNotice(id), FADE_MS);
  return id;
}

export function dismissNotice(id: number): void {
  if (!state.notices.some((n) => n.id === id)) return;
  publish({ ...state, notices: state.notices.filter((n) => n.id !== id) });
}

// Asks a yes/no question in the app's own dialog; questions asked meanwhile wait their turn.
export function askConfirm(
  question: string,
  options: { confirmLabel?: string; danger?: boolean } = {},
): Promise<boolean> {
  return new Promise((resolve) => {
    const request: ConfirmRequest = {
      id: nextId++,
      question,
      confirmLabel: options.confirmLabel ?? "확인",
      danger: options.danger ?? false,
      answer: (yes) => {
        const waiting = pendingConfirms.shift() ?? null;
        publish({ ...state, confirm: waiting });
        resolve(yes);
      },
    };
    if (state.confirm) pendingConfirms.push(request);
    else publish({ ...state, confirm: request });
  });
}

// For tests: forgets every notice and question.
export function resetNotices(): void {
  pendingConfirms.length = 0;
  publish({ notices: [], confirm: null });
}
