// A React root in a fresh element of the page for every test of a file, unmounted after it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

export interface MountPoint {
  host: HTMLDivElement;
  root: Root;
}

// Registers the hooks; the returned object holds the current test's host and root.
export function mountPerTest(): MountPoint {
  const mount = {} as MountPoint;
  beforeEach(() => {
    mount.host = document.createElement("div");
    document.body.appendChild(mount.host);
    mount.root = createRoot(mount.host);
  });
  afterEach(async () => {
    await act(async () => mount.root.unmount());
    mount.host.remove();
  });
  return mount;
}
