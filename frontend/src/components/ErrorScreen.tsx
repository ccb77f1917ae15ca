// The page shown when rendering fails, instead of a blank window.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { SIGN_IN_URL } from "../config";

interface State {
  error: Error | null;
}

export class ErrorScreen extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error ?? "")) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("TideLoom Cockpit rendering failed", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="error-screen" role="alert">
        <div className="error-icon" aria-hidden="true">
          ⚠️
        </div>
        <h1>TideLoom 로드 중 예외가 발생했습니다</h1>
        <p className="error-message">{error.message || "알 수 없는 렌더링 에러"}</p>
        <div className="error-actions">
          <button
            type="button"
            className="button button-primary"
            onClick={() => window.location.reload()}
          >
            새로고침
          </button>
          <a className="button" href={SIGN_IN_URL}>
            홈페이지 로그인
          </a>
        </div>
      </div>
    );
  }
}
