// A windowed list of fixed-height rows: only the rows in view (and a few around them) are in the
// document, so a review of thousands of files or a patch of a hundred thousand lines scrolls as
// lightly as a short one.
import {
  forwardRef,
  useCallback,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type HTMLAttributes,
  type ReactNode,
} from "react";

export interface VirtualListHandle {
  // Scrolls just enough to show the row.
  scrollToRow: (index: number) => void;
  scrollToTop: () => void;
}

interface VirtualListProps extends Omit<HTMLAttributes<HTMLDivElement>, "children"> {
  count: number;
  rowHeight: number;
  renderRow: (index: number, style: CSSProperties) => ReactNode;
  // Width of the scrolled area (for rows that do not wrap); the box's own width by default.
  contentWidth?: string;
  overscan?: number;
}

// Rows drawn before the box has been measured (and in environments that cannot measure).
const FALLBACK_HEIGHT = 600;

export const VirtualList = forwardRef<VirtualListHandle, VirtualListProps>(function VirtualList(
  { count, rowHeight, renderRow, contentWidth, overscan = 8, style, ...rest },
  ref,
) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(FALLBACK_HEIGHT);
  const frame = useRef(0);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || FALLBACK_HEIGHT);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight || FALLBACK_HEIGHT));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => () => cancelAnimationFrame(frame.current), []);

  // One state update per frame however many scroll events arrive.
  const onScroll = useCallback(() => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      if (box.current) setScrollTop(box.current.scrollTop);
    });
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      scrollToRow(index: number) {
        const el = box.current;
        if (!el) return;
        const top = index * rowHeight;
        if (top < el.scrollTop) el.scrollTop = top;
        else if (top + rowHeight > el.scrollTop + el.clientHeight)
          el.scrollTop = top + rowHeight - el.clientHeight;
        setScrollTop(el.scrollTop);
      },
      scrollToTop() {
        if (box.current) box.current.scrollTop = 0;
        setScrollTop(0);
      },
    }),
    [rowHeight],
  );

  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + overscan);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const style: CSSProperties = {
      position: "absolute",
      top: i * rowHeight,
      height: rowHeight,
      left: 0,
      right: 0,
    };
    rows.push(renderRow(i, style));
  }

  return (
    <div
      {...rest}
      ref={box}
      onScroll={onScroll}
      style={{ ...style, overflow: "auto", position: "relative" }}
    >
      <div
        style={{
          position: "relative",
          height: count * rowHeight,
          width: contentWidth,
          minWidth: "100%",
        }}
      >
        {rows}
      </div>
    </div>
  );
});
