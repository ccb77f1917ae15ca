// The device preview: the frames and the words under them.
import type { TabId } from "../tabs";

export type DeviceId = "desktop" | "phone" | "fold" | "tablet";

export interface DeviceModel {
  id: DeviceId;
  label: string;
  caption: string;
  width: number;
  height: number;
  maxHeightPct: number;
}

export const DEVICES: ReadonlyArray<DeviceModel> = [
  { id: "desktop", label: "데스크톱", caption: "", width: 0, height: 0, maxHeightPct: 100 },
  {
    id: "phone",
    label: "스마트폰",
    caption: "스마트폰 모드 (Galaxy / iPhone Shellpad 체험 중)",
    width: 390,
    height: 820,
    maxHeightPct: 92,
  },
  {
    id: "fold",
    label: "Z 폴드 (Flex)",
    caption: "갤럭시 Z 폴드 메인 대화면 & Flex Mode 상하 분할 체험 중",
    width: 740,
    height: 860,
    maxHeightPct: 94,
  },
  {
    id: "tablet",
    label: "아이패드/탭",
    caption: "아이패드 Pro / 갤럭시 탭 DeX 와이드 터미널 체험 중",
    width: 840,
    height: 880,
    maxHeightPct: 94,
  },
];

export const RETURN_HINT = " · 상단 '데스크톱'을 클릭하면 전체 화면으로 복귀합니다.";

export function deviceModel(id: DeviceId): DeviceModel {
  return DEVICES.find((d) => d.id === id) ?? DEVICES[0];
}

// Phones and the fold are meant for the Shellpad; choosing one of them switches to it.
export function tabForDevice(id: DeviceId, current: TabId): TabId {
  return id === "phone" || id === "fold" ? "shellpad" : current;
}
