// Prints each message of the daemon's /ws/events as one line on standard output, for a Node
// whose WebSocket is behind --experimental-websocket (Node 20). The address and token come as
// one JSON line on standard input, so the token never shows on a command line.
import { once } from "node:events";

let input = "";
process.stdin.setEncoding("utf8");
for await (const chunk of process.stdin) {
  input += chunk;
  if (input.includes("\n")) break;
}
const { url, token } = JSON.parse(input);
const ws = new WebSocket(url, ["tide-loom-v1"]);
ws.addEventListener("open", () => ws.send(JSON.stringify({ type: "auth", token })));
ws.addEventListener("message", (e) => process.stdout.write(`${String(e.data).trim()}\n`));
ws.addEventListener("close", () => process.exit(0));
await once(process, "SIGTERM");
