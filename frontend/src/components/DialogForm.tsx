// What the dialogs' forms repeat: the line that says why an action failed, the row of actions
// that starts with "취소", and the primary button that says, in its own words, that the action is
// under way.
import type { ReactNode } from "react";

interface InlineErrorProps {
  testId?: string;
  children: ReactNode;
}

export function InlineError({ testId, children }: InlineErrorProps) {
  return (
    <p className="inline-error" role="alert" data-testid={testId}>
      {children}
    </p>
  );
}

interface SubmitButtonProps {
  busy: boolean;
  busyLabel: string; // shown instead of the label while the action runs
  icon: ReactNode;
  disabled?: boolean; // refused for another reason than being busy
  children: ReactNode;
}

// aria-disabled rather than disabled: the button stays focusable, and the form ignores a press
// while it is busy.
export function SubmitButton({
  busy,
  busyLabel,
  icon,
  disabled = false,
  children,
}: SubmitButtonProps) {
  return (
    <button type="submit" className="button button-primary" aria-disabled={busy || disabled}>
      {icon}
      {busy ? busyLabel : children}
    </button>
  );
}

interface FormActionsProps {
  onCancel: () => void;
  children: ReactNode; // the form's own action, last in the row
}

export function FormActions({ onCancel, children }: FormActionsProps) {
  return (
    <div className="form-actions">
      <button type="button" className="button" onClick={onCancel}>
        취소
      </button>
      {children}
    </div>
  );
}
