// Application frame: authentication state, the session list and the current tab.
import { useCallback, useEffect, useState } from "react";
import { UNAUTHORIZED_EVENT } from "./api/client";
import { useSessions } from "./api/sessions";
import { Header } from "./components/Header";
import { PlaceholderView } from "./components/PlaceholderView";
import type { TabId } from "./tabs";

interface AppProps {
  initiallyAuthenticated: boolean;
}

export function App({ initiallyAuthenticated }: AppProps) {
  const [authenticated, setAuthenticated] = useState(initiallyAuthenticated);
  const [tab, setTab] = useState<TabId>("cockpit");
  const onAuth = useCallback((ok: boolean) => setAuthenticated(ok), []);
  const { sessions } = useSessions(onAuth);

  useEffect(() => {
    const onUnauthorized = () => setAuthenticated(false);
    window.addEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
  }, []);

  return (
    <div className="app" data-authenticated={authenticated}>
      <Header sessionCount={sessions.length} tab={tab} onTab={setTab} />
      <main className="app-main">
        <PlaceholderView tab={tab} />
      </main>
    </div>
  );
}
