// Loading a view's data through the request client: the parsed body of a 2xx reply, or undefined
// after a failure, which views show as an empty or absent display and report to the console only.
import { apiFetch, readJson } from "./client";

export async function loadJson(path: string, init?: RequestInit): Promise<unknown> {
  try {
    const res = await apiFetch(path, init);
    if (!res.ok) {
      console.warn(`${path}: HTTP ${res.status}`);
      return undefined;
    }
    const body = await readJson(res);
    if (body === undefined) console.warn(`${path}: the reply is not JSON`);
    return body;
  } catch (err) {
    console.warn(`${path}: ${err instanceof Error ? err.message : String(err)}`);
    return undefined;
  }
}
