// Relays one of the daemon's WebSockets over standard input and output, for a Node whose
// WebSocket is behind --experimental-websocket (Node 20). The first line on standard input is
// {"url", "token"} (so the token never shows on a command line); each later line is a JSON
// string to send; its end closes the socket. Each message received goes to standard output as
// one JSON string line.
import readline from "node:readline";

const lines = readline.createInterface({ input: process.stdin });
let ws;
lines.on("line", (line) => {
  if (!ws) {
    const { url, token } = JSON.parse(line);
    ws = new WebSocket(url, ["tide-loom-v1"]);
    ws.addEventListener("open", () => ws.send(JSON.stringify({ type: "auth", token })));
    ws.addEventListener("message", (e) => process.stdout.write(`${JSON.stringify(String(e.data))}\n`));
    ws.addEventListener("close", () => process.exit(0));
  } else if (ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.parse(line));
  }
});
// The end of the input: what was sent goes out, then the socket closes.
lines.on("close", () => (ws ? ws.close() : process.exit(0)));
process.on("SIGTERM", () => process.exit(0));
