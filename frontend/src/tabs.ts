// The Cockpit's tabs in header order.

export type TabId = "cockpit" | "shellpad" | "tasks" | "git" | "accounts" | "radar" | "watch";

export const TABS: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: "cockpit", label: "콕핏" },
  { id: "shellpad", label: "Shellpad" },
  { id: "tasks", label: "태스크" },
  { id: "git", label: "Git" },
  { id: "accounts", label: "계정" },
  { id: "radar", label: "레이더" },
  { id: "watch", label: "Watch" },
];
