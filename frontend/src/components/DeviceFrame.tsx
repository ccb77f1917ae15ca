// The device preview: in desktop mode the view fills the page; otherwise it is drawn inside a
// phone, fold or tablet frame with a status bar, a home indicator and a caption underneath.
import type { ReactNode } from "react";
import { BatteryFull, Signal, Wifi } from "lucide-react";
import { RETURN_HINT, deviceModel, type DeviceId } from "../logic/devices";

interface DeviceFrameProps {
  device: DeviceId;
  clock: string;
  children: ReactNode;
}

export function DeviceFrame({ device, clock, children }: DeviceFrameProps) {
  if (device === "desktop") return <>{children}</>;
  const model = deviceModel(device);
  return (
    <div className="device-stage">
      <div
        className={`device device-${device}`}
        data-testid="device-frame"
        data-device={device}
        style={{
          width: `min(${model.width}px, 100%)`,
          // A share of the room under the header and banner, leaving space for the caption.
          height: `min(${model.height}px, calc(${model.maxHeightPct}% - 28px))`,
        }}
      >
        <div className="device-status" aria-hidden="true">
          <span className="device-clock" data-testid="clock">
            {clock}
          </span>
          <span className="device-icons">
            <Signal size={12} />
            <Wifi size={12} />
            <BatteryFull size={14} />
          </span>
        </div>
        <div className="device-screen">{children}</div>
        {device === "fold" && <div className="device-hinge" aria-hidden="true" />}
        <div className="device-home" aria-hidden="true" />
      </div>
      <p className="device-caption">
        {model.caption}
        {RETURN_HINT}
      </p>
    </div>
  );
}
