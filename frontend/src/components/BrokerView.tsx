// What a phone sees on the relay broker's page: the owner's PCs, or the chosen PC with its
// sessions. Revoking a PC asks first, since pairing it again takes a new PIN on that PC.
import { askConfirm, notify } from "../notices/notices";
import { LogIn } from "lucide-react";
import type { BrokerDevice } from "../api/brokerDevices";
import { deviceLabel } from "../api/brokerDevices";
import type { SessionInfo } from "../api/types";
import type { BrokerDevices } from "../hooks/useBrokerDevices";
import type { PhoneRelayControls } from "../hooks/usePhoneRelay";
import type { AnsweredMap } from "../logic/answered";
import { RemoteDeviceView } from "./RemoteDeviceView";
import { RemoteDevicesView } from "./RemoteDevicesView";
import "./remote.css";

interface BrokerViewProps {
  authenticated: boolean;
  onSignIn: () => void;
  list: BrokerDevices;
  deviceId: string | null;
  onDevice: (id: string | null) => void;
  phone: PhoneRelayControls;
  answered: AnsweredMap;
  openSessionId: string | null;
  onOpenSession: (id: string | null) => void;
  onApprove: (session: SessionInfo, approve: boolean) => void;
  onTyped: (session: SessionInfo, data: string) => void;
}

export default function BrokerView(props: BrokerViewProps) {
  const { list, deviceId, onDevice } = props;

  const revoke = async (d: BrokerDevice) => {
    const label = deviceLabel(d);
    const question =
      `'${label}' PC의 연결을 해제하시겠습니까?\n` +
      "이 PC의 원격 중계가 꺼지며, 다시 연결하려면 새 PIN으로 페어링해야 합니다.";
    if (!(await askConfirm(question, { confirmLabel: "연결 해제", danger: true }))) return;
    const outcome = await list.revoke(d.id);
    if (!outcome.ok) notify("error", `연결 해제 실패: ${outcome.detail || outcome.reason}`);
    else {
      notify("success", `'${label}' PC의 연결을 해제했습니다.`);
      if (deviceId === d.id) onDevice(null);
    }
  };

  if (!props.authenticated) {
    return (
      <section className="view remote-view" data-view="remote-signed-out">
        <div className="empty">
          <p className="empty-title">중계 서버에 로그인해 주세요.</p>
          <p className="empty-hint">
            로그인하면 이 중계 서버에 연결된 내 PC와 그 에이전트 세션을 볼 수 있습니다.
          </p>
          <button type="button" className="button button-primary" onClick={props.onSignIn}>
            <LogIn size={16} aria-hidden="true" />
            로그인
          </button>
        </div>
      </section>
    );
  }
  if (deviceId === null) {
    return (
      <RemoteDevicesView
        devices={list.devices}
        problem={list.problem}
        onOpen={onDevice}
        onRevoke={(d) => void revoke(d)}
        onReload={() => void list.reload()}
      />
    );
  }
  return (
    <RemoteDeviceView
      key={deviceId}
      deviceId={deviceId}
      device={list.devices?.find((d) => d.id === deviceId)}
      phone={props.phone}
      answered={props.answered}
      openSessionId={props.openSessionId}
      onOpenSession={props.onOpenSession}
      onBack={() => onDevice(null)}
      onApprove={props.onApprove}
      onTyped={props.onTyped}
    />
  );
}
