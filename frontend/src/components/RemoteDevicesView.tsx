// Broker mode, first screen: the owner's paired PCs, online or not, to open one or revoke it.
import { Laptop, RefreshCw, Unplug } from "lucide-react";
import { deviceLabel, type BrokerDevice } from "../api/brokerDevices";

interface RemoteDevicesViewProps {
  devices: BrokerDevice[] | null;
  problem: string;
  onOpen: (id: string) => void;
  onRevoke: (device: BrokerDevice) => void;
  onReload: () => void;
}

function pairedOn(unixSeconds: number): string {
  if (!unixSeconds) return "";
  return new Date(unixSeconds * 1000).toLocaleDateString("ko-KR");
}

export function RemoteDevicesView(props: RemoteDevicesViewProps) {
  const { devices, problem, onOpen, onRevoke, onReload } = props;
  return (
    <section className="view remote-view" data-view="remote-devices">
      <div className="view-head">
        <div>
          <h2 className="view-title">내 PC</h2>
          <p className="view-sub">PC를 고르면 그 PC의 에이전트 세션을 열 수 있습니다.</p>
        </div>
        <button type="button" className="button button-small" onClick={onReload}>
          <RefreshCw size={14} aria-hidden="true" />
          새로고침
        </button>
      </div>

      {problem !== "" && (
        <p className="remote-notice tone-red" role="alert">
          PC 목록을 불러오지 못했습니다: {problem}
        </p>
      )}

      {devices === null ? (
        <div className="empty" aria-busy="true">
          <p className="empty-hint">PC 목록을 불러오는 중...</p>
        </div>
      ) : devices.length === 0 ? (
        <div className="empty" data-testid="no-devices">
          <Laptop size={28} aria-hidden="true" className="empty-icon" />
          <p className="empty-title">아직 연결된 PC가 없습니다.</p>
          <p className="empty-hint">
            위의 [+ 내 PC 연결하기 (PIN 발급)]으로 PIN을 받은 뒤, PC의 터미널에서{" "}
            <code>tide-loom pair &lt;PIN&gt;</code> 을 실행하세요.
          </p>
        </div>
      ) : (
        <ul className="remote-list" aria-label="연결된 PC 목록">
          {devices.map((d) => (
            <li
              key={d.id}
              className="remote-row"
              data-testid="device"
              data-device-id={d.id}
              data-online={d.online}
            >
              <button type="button" className="remote-open" onClick={() => onOpen(d.id)}>
                <span
                  className={`state-dot ${d.online ? "tone-green dot-pulse" : "tone-grey"}`}
                  aria-hidden="true"
                />
                <span className="remote-main">
                  <span className="remote-name">{deviceLabel(d)}</span>
                  <span className="remote-meta">
                    {[d.platform, pairedOn(d.created_at) && `${pairedOn(d.created_at)} 연결`]
                      .filter(Boolean)
                      .join(" · ")}
                  </span>
                </span>
                <span
                  className={`badge ${d.online ? "tone-green" : "tone-grey"}`}
                  data-testid="device-status"
                >
                  {d.online ? "온라인" : "오프라인"}
                </span>
              </button>
              <button
                type="button"
                className="button button-small button-danger-ghost"
                aria-label={`${deviceLabel(d)} 연결 해제`}
                onClick={() => onRevoke(d)}
              >
                <Unplug size={14} aria-hidden="true" />
                해제
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
