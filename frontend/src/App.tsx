// Application frame: sign-in state, the session list and relay status with their timers, the
// header, the banner, the device preview, the current view and the dialogs. Served by the relay
// broker (broker mode), the page is a phone's remote control instead: the owner's PCs and the
// sessions of the chosen one, over its relay socket, take the place of the daemon's.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { approveSession, killSession, resumeSession, type NewAgentDraft } from "./api/actions";
import { UNAUTHORIZED_EVENT, type UnauthorizedDetail } from "./api/client";
import { useEventsSocket } from "./api/events";
import { isBrokerMode, requestPin, useRelayStatus } from "./api/relay";
import { useServedByBroker } from "./api/servedBy";
import { useSessions } from "./api/sessions";
import type { SessionInfo } from "./api/types";
import { Banner } from "./components/Banner";
import { CockpitView, type ColumnCount } from "./components/CockpitView";
import { DeviceFrame } from "./components/DeviceFrame";
import { Header } from "./components/Header";
import { INITIAL_DRAFT } from "./components/newAgentDefaults";
import { useApprovalNotifications } from "./hooks/useApprovalNotifications";
import { useBrokerDevices } from "./hooks/useBrokerDevices";
import { usePhoneRelay } from "./hooks/usePhoneRelay";
import { useClock } from "./hooks/useClock";
import {
  awaitsApproval,
  markAnswered,
  reconcileAnswered,
  type AnsweredMap,
} from "./logic/answered";
import { chooseBanner } from "./logic/banner";
import { tabForDevice, type DeviceId } from "./logic/devices";
import type { TabId } from "./tabs";
import type { PinOutcome } from "./logic/pin";
import { Notices } from "./notices/Notices";
import { askConfirm, notify } from "./notices/notices";
import { reportFailure } from "./notices/report";
import { useTerminalColorsReport } from "./terminal/reportColors";

// Everything but the cockpit itself loads when first needed.
const ShellpadView = lazy(() => import("./components/ShellpadView"));
const TaskBoardView = lazy(() => import("./components/TaskBoardView"));
const GitReviewView = lazy(() => import("./components/GitReviewView"));
const AccountManagerView = lazy(() => import("./components/AccountManagerView"));
const RadarView = lazy(() => import("./components/RadarView"));
const WatchCompanionView = lazy(() => import("./components/WatchCompanionView"));
const NewAgentDialog = lazy(() => import("./components/NewAgentDialog"));
const SignInDialog = lazy(() => import("./components/SignInDialog"));
const PairingDialog = lazy(() => import("./components/PairingDialog"));
const BrokerView = lazy(() => import("./components/BrokerView"));

type DialogId = "newAgent" | "signIn" | "pairing" | null;

const USER_OPEN_MS = 10_000;
const NO_SESSIONS: SessionInfo[] = [];

interface AppProps {
  initiallyAuthenticated: boolean;
}

export function App({ initiallyAuthenticated }: AppProps) {
  const [authenticated, setAuthenticated] = useState(initiallyAuthenticated);
  const [tab, setTab] = useState<TabId>("cockpit");
  const [device, setDevice] = useState<DeviceId>("desktop");
  const [columns, setColumns] = useState<ColumnCount>(2);
  const [dialog, setDialog] = useState<DialogId>(null);
  const [draft, setDraft] = useState<NewAgentDraft>(INITIAL_DRAFT);
  const [pin, setPin] = useState<PinOutcome | null>(null);
  const [pinBusy, setPinBusy] = useState(false);
  const [answered, setAnswered] = useState<AnsweredMap>({});
  // Sessions the user just asked to see (a new agent, a Shellpad pick), with the time of asking:
  // their terminal may set the session's size as it opens. The wish is short-lived, so a terminal
  // opened again later by a tab switch stays a quiet viewer until it is used.
  const [openedAt, setOpenedAt] = useState<ReadonlyMap<string, number>>(() => new Map());
  const userOpened = useCallback(
    (id: string) => {
      const at = openedAt.get(id);
      return at !== undefined && performance.now() - at < USER_OPEN_MS;
    },
    [openedAt],
  );
  const markUserOpened = (id: string) =>
    setOpenedAt((map) => new Map(map).set(id, performance.now()));
  const [shellpadId, setShellpadId] = useState<string | null>(null);
  const clock = useClock();

  const onAuth = useCallback((ok: boolean) => setAuthenticated(ok), []);
  const { relay, reloadRelay } = useRelayStatus();
  const servedByBroker = useServedByBroker();
  const brokerMode = servedByBroker || isBrokerMode(relay);
  const { sessions: daemonSessions, reachable, reload } = useSessions(onAuth, !brokerMode);
  // The daemon's change events; the broker has none.
  useEventsSocket(authenticated && !brokerMode, () => void reload());
  useTerminalColorsReport(authenticated && !brokerMode);

  // Broker mode: the broker answers the relay status only to its signed-in owner.
  useEffect(() => {
    if (brokerMode) setAuthenticated(true);
  }, [brokerMode, relay]);
  const [remoteDeviceId, setRemoteDeviceId] = useState<string | null>(null);
  const [remoteSessionId, setRemoteSessionId] = useState<string | null>(null);
  const brokerDevices = useBrokerDevices(brokerMode && authenticated);
  const { reload: reloadDevices } = brokerDevices;
  const onRemoteGone = useCallback(() => {
    setRemoteDeviceId(null);
    setRemoteSessionId(null);
    void reloadDevices();
  }, [reloadDevices]);
  const phone = usePhoneRelay(brokerMode && authenticated ? remoteDeviceId : null, onRemoteGone);
  const chooseRemoteDevice = (id: string | null) => {
    setRemoteDeviceId(id);
    setRemoteSessionId(null);
  };
  // What the banner, the notifications and the header speak of: the daemon's sessions, or in
  // broker mode those of the chosen PC.
  const sessions = brokerMode
    ? remoteDeviceId
      ? (phone.sessions ?? NO_SESSIONS)
      : NO_SESSIONS
    : daemonSessions;

  // A closed sign-in dialog is not forced open again by the background polls, only by a refused
  // action of the user; the dismissal lasts until the next sign-in.
  const signInDismissed = useRef(false);
  const dialogRef = useRef<DialogId>(null);
  dialogRef.current = dialog;
  useEffect(() => {
    const onUnauthorized = (event: Event) => {
      setAuthenticated(false);
      const detail = (event as CustomEvent<UnauthorizedDetail>).detail;
      const background = !detail || detail.method === "GET";
      if (dialogRef.current === "signIn" || (background && signInDismissed.current)) return;
      setDialog("signIn");
    };
    window.addEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
  }, []);

  // Answers given from this page step back once their prompt is gone or a new one is printed.
  useEffect(() => setAnswered((a) => reconcileAnswered(a, sessions)), [sessions]);

  const banner = useMemo(() => chooseBanner(sessions, answered), [sessions, answered]);

  const closeDialog = useCallback(() => {
    setDialog((d) => {
      if (d === "signIn") signInDismissed.current = true;
      return null;
    });
  }, []);

  const focusSession = useCallback(
    (s: SessionInfo) => {
      if (brokerMode) {
        setRemoteSessionId(s.id);
        return;
      }
      if (tab === "shellpad") {
        setShellpadId(s.id);
        return;
      }
      setTab("cockpit");
      window.setTimeout(() => {
        const card = document.getElementById(`session-${s.id}`);
        card?.scrollIntoView({ block: "nearest", behavior: "smooth" });
        card?.focus({ preventScroll: true });
      }, 50);
    },
    [tab, brokerMode],
  );

  const notifications = useApprovalNotifications(sessions, answered, focusSession);

  const { answerApproval, refreshSessions } = phone;
  const onApprove = useCallback(
    async (s: SessionInfo, approve: boolean) => {
      setAnswered((a) => markAnswered(a, s));
      if (brokerMode) {
        // The PC answers the session it has selected: the phone opens that one first.
        setRemoteSessionId(s.id);
        if (!answerApproval(s.id, approve)) {
          notify("error", `PC와 연결되어 있지 않아 ${approve ? "승인" : "거절"}을 보내지 못했습니다.`);
        }
        refreshSessions();
        return;
      }
      reportFailure(await approveSession(s.id, approve), approve ? "승인 실패" : "거절 실패");
      await reload();
    },
    [reload, brokerMode, answerApproval, refreshSessions],
  );

  const onKill = useCallback(
    async (s: SessionInfo) => {
      const sure = await askConfirm(`'${s.name || "Agent"}' 세션을 종료하시겠습니까?`, {
        confirmLabel: "종료",
        danger: true,
      });
      if (!sure) return;
      reportFailure(await killSession(s.id), "세션 종료 실패");
      await reload();
    },
    [reload],
  );

  const onResume = useCallback(
    async (s: SessionInfo) => {
      reportFailure(await resumeSession(s.id), "대화 이어가기 실패");
      await reload();
    },
    [reload],
  );

  // Enter typed into a terminal that shows an approval prompt answers it as well.
  const onTyped = useCallback(
    (s: SessionInfo, data: string) => {
      if (data.includes("\r") && awaitsApproval(s, answered))
        setAnswered((a) => markAnswered(a, s));
    },
    [answered],
  );

  const onDevice = (d: DeviceId) => {
    setDevice(d);
    setTab((t) => tabForDevice(d, t));
  };

  const askPin = useCallback(async () => {
    setPinBusy(true);
    setPin(await requestPin());
    setPinBusy(false);
  }, []);

  const openPairingWithPin = useCallback(() => {
    setDialog("pairing");
    void askPin();
  }, [askPin]);

  const onSignedIn = () => {
    signInDismissed.current = false;
    setAuthenticated(true);
    setDialog(null);
    void reload();
    void reloadRelay();
  };

  const onSignedOut = () => {
    setAuthenticated(false);
    setDialog(null);
    void reload();
  };

  const onStarted = (id: string | null) => {
    if (id) markUserOpened(id);
    setDialog(null);
    void reload();
  };

  const onShellpadSelect = (id: string) => {
    markUserOpened(id);
    setShellpadId(id);
  };

  let view;
  if (brokerMode) {
    view = (
      <BrokerView
        authenticated={authenticated}
        onSignIn={() => setDialog("signIn")}
        list={brokerDevices}
        deviceId={remoteDeviceId}
        onDevice={chooseRemoteDevice}
        phone={phone}
        answered={answered}
        openSessionId={remoteSessionId}
        onOpenSession={setRemoteSessionId}
        onApprove={onApprove}
        onTyped={onTyped}
      />
    );
  } else if (tab === "cockpit") {
    view = (
      <CockpitView
        sessions={sessions}
        answered={answered}
        userOpened={userOpened}
        columns={columns}
        onColumns={setColumns}
        onApprove={onApprove}
        onKill={onKill}
        onResume={onResume}
        onReload={() => void reload()}
        onTyped={onTyped}
      />
    );
  } else if (tab === "shellpad") {
    view = (
      <ShellpadView
        sessions={sessions}
        answered={answered}
        selectedId={shellpadId}
        onSelect={onShellpadSelect}
        userOpened={userOpened}
        onApprove={onApprove}
        onReload={() => void reload()}
        onTyped={onTyped}
      />
    );
  } else if (tab === "tasks") {
    view = <TaskBoardView />;
  } else if (tab === "git") {
    view = <GitReviewView />;
  } else if (tab === "accounts") {
    view = <AccountManagerView />;
  } else if (tab === "radar") {
    view = <RadarView />;
  } else {
    view = <WatchCompanionView />;
  }

  return (
    <div className="app" data-authenticated={authenticated} data-device={device}>
      <Header
        sessionCount={sessions.length}
        relay={relay}
        brokerMode={brokerMode}
        reachable={reachable}
        authenticated={authenticated}
        tab={tab}
        onTab={setTab}
        device={device}
        onDevice={onDevice}
        notifications={notifications}
        onSignIn={() => setDialog("signIn")}
        onPairing={() => setDialog("pairing")}
        onBrokerPin={openPairingWithPin}
        onNewAgent={() => setDialog("newAgent")}
      />
      <Banner
        choice={banner}
        onApprove={onApprove}
        onGoSignIn={focusSession}
        askApproval={!brokerMode}
      />
      <main className="app-main">
        <DeviceFrame device={device} clock={clock}>
          <Suspense fallback={<div className="view view-loading" aria-busy="true" />}>
            {view}
          </Suspense>
        </DeviceFrame>
      </main>
      <Notices />
      <Suspense fallback={null}>
        {dialog === "newAgent" && (
          <NewAgentDialog
            draft={draft}
            onDraft={setDraft}
            onClose={closeDialog}
            onStarted={onStarted}
          />
        )}
        {dialog === "signIn" && (
          <SignInDialog
            brokerMode={brokerMode}
            onClose={closeDialog}
            onSignedIn={onSignedIn}
            onSignedOut={onSignedOut}
            onPairWithPin={openPairingWithPin}
          />
        )}
        {dialog === "pairing" && (
          <PairingDialog
            relay={relay}
            brokerMode={brokerMode}
            pin={pin}
            pinBusy={pinBusy}
            onNewPin={() => void askPin()}
            onClose={closeDialog}
            reloadRelay={reloadRelay}
          />
        )}
      </Suspense>
    </div>
  );
}
