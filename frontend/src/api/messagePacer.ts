// Keeps a socket under the broker's limit on a phone's messages (it closes a phone that sends
// more than 200 in a second): at most `perWindow` messages go out in each window of `windowMs`,
// and the rest wait their turn in order. Any second, even with the network bunching messages up,
// then spans at most three windows' worth.

export const PHONE_MESSAGES_PER_WINDOW = 60;
const WINDOW_MS = 1000;
// About 16 MB of pasted text; beyond that a message is refused rather than queued.
const MAX_QUEUED = 2000;

export class MessagePacer {
  private queue: string[] = [];
  private windowStart = -Infinity;
  private sentInWindow = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly deliver: (message: string) => void,
    private readonly perWindow = PHONE_MESSAGES_PER_WINDOW,
    private readonly windowMs = WINDOW_MS,
    private readonly now: () => number = () => performance.now(),
  ) {}

  // False when the message was refused because too much is waiting already.
  push(message: string): boolean {
    if (this.queue.length >= MAX_QUEUED) return false;
    this.queue.push(message);
    if (this.timer === undefined) this.flush();
    return true;
  }

  get waiting(): number {
    return this.queue.length;
  }

  // Drops what is waiting (the socket it was meant for has closed).
  clear(): void {
    this.queue = [];
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private flush(): void {
    this.timer = undefined;
    while (this.queue.length > 0) {
      const t = this.now();
      if (t - this.windowStart >= this.windowMs) {
        this.windowStart = t;
        this.sentInWindow = 0;
      }
      if (this.sentInWindow >= this.perWindow) {
        this.timer = setTimeout(() => this.flush(), this.windowStart + this.windowMs - t);
        return;
      }
      this.sentInWindow += 1;
      this.deliver(this.queue.shift()!);
    }
  }
}
